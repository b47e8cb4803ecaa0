// Differential test: repr, str, json.dumps/loads, int() and float() against /usr/bin/python3.
// Values are generated here, handed to Python in a neutral token form it rebuilds on its own, and
// both sides' printed forms are compared line by line. One Python run per test run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/pyvalue/pyvalue.h"
#include "tessel/testing/test_support.h"

namespace tessel {
namespace {

using testing_support::kPython;

const char* kScript = R"PY(
import sys, json, struct
def parse(tokens, i):
    t = tokens[i]; k = t[0]; rest = t[1:]
    if k == 'N': return None, i + 1
    if k == 'T': return True, i + 1
    if k == 'F': return False, i + 1
    if k == 'I': return int(rest), i + 1
    if k == 'D': return struct.unpack('>d', bytes.fromhex(rest))[0], i + 1
    if k == 'S': return bytes.fromhex(rest).decode('utf-8'), i + 1
    n = int(rest); i += 1
    if k in 'LU':
        items = []
        for _ in range(n):
            v, i = parse(tokens, i); items.append(v)
        return (items if k == 'L' else tuple(items)), i
    d = {}
    for _ in range(n):
        key, i = parse(tokens, i); v, i = parse(tokens, i); d[key] = v
    return d, i
def err(e):
    name = 'ValueError' if isinstance(e, ValueError) else type(e).__name__
    return 'E' + (name + ': ' + str(e)).encode('utf-8').hex()
def out(f):
    try: r = 'R' + f().encode('utf-8').hex()
    except Exception as e: r = err(e)
    print(r)
def num(text):
    try:
        v = int(text)
        r = 'BIG' if not (-2**63 <= v < 2**63) else 'R' + repr(v).encode().hex()
    except Exception as e: r = err(e)
    print(r)
    out(lambda: repr(float(text)))
# Lone surrogates and ints beyond 64 bits have no counterpart in our values.
def odd(v):
    if isinstance(v, str): return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, bool): return False
    if isinstance(v, int): return not (-2**63 <= v < 2**63)
    if isinstance(v, list): return any(odd(x) for x in v)
    if isinstance(v, dict): return any(odd(k) or odd(x) for k, x in v.items())
    return False
opts = [{}, {'indent': 2, 'sort_keys': True, 'default': str}, {'ensure_ascii': False}, {'indent': 0, 'sort_keys': True}]
with sys.stdin as f, sys.stdout as o:
    sys.stdout = o
    for line in f:
        kind, _, body = line.rstrip('\n').partition(' ')
        if kind == 'V':
            v, _ = parse(body.split(' '), 0)
            out(lambda: repr(v))
            out(lambda: str(v))
            for opt in opts:
                out(lambda: json.dumps(v, **opt))
            out(lambda: repr(json.loads(json.dumps(v))))
        elif kind == 'P':
            num(bytes.fromhex(body).decode('utf-8'))
        elif kind == 'J':
            try:
                v = json.loads(bytes.fromhex(body).decode('utf-8'))
                print('SKIP' if odd(v) else 'R' + repr(v).encode('utf-8').hex())
            except Exception as e: print(err(e))
)PY";

using testing_support::hex;
using testing_support::unhex;

void tokens(const Value& v, std::string& out) {
  if (!out.empty()) out += ' ';
  switch (v.kind()) {
    case Value::Kind::None: out += 'N'; return;
    case Value::Kind::Bool: out += v.as_bool() ? 'T' : 'F'; return;
    case Value::Kind::Int: out += 'I' + std::to_string(v.as_int()); return;
    case Value::Kind::Float: {
      double d = v.as_float();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      char buf[24];
      std::snprintf(buf, sizeof buf, "D%016llx", static_cast<unsigned long long>(bits));
      out += buf;
      return;
    }
    case Value::Kind::Str: out += 'S' + hex(v.as_str()); return;
    case Value::Kind::List:
    case Value::Kind::Tuple:
      out += (v.is_list() ? 'L' : 'U') + std::to_string(v.items().size());
      for (const auto& e : v.items()) tokens(e, out);
      return;
    case Value::Kind::Dict:
      out += 'M' + std::to_string(v.entries().size());
      for (const auto& [k, e] : v.entries()) {
        tokens(k, out);
        tokens(e, out);
      }
      return;
  }
}

struct Gen {
  std::mt19937_64 rng{20261215};
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }

  double any_float() {
    static const double special[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 1e-5, 1e-4, 9.999e-5, 0.0001,
                                     1e15, 1e16, 9999999999999998.0, 1e16 - 2, 123456789012345678.0, 5e-324,
                                     2.2250738585072014e-308, std::numeric_limits<double>::max(), 0.1,
                                     0.30000000000000004, 1.0 / 3, 2.5, -1.5, 100.0, 1e22, 1e-7, 0.5,
                                     9007199254740992.0, 9007199254740994.0, -9007199254740991.0,
                                     4503599627370497.0, -3.0, 1e21};
    switch (below(4)) {
      case 0: return special[below(std::size(special))];
      case 1: {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 2: {
        double k = static_cast<double>(static_cast<int64_t>(below(2000000)) - 1000000);
        return k * std::pow(10.0, static_cast<double>(static_cast<int>(below(45)) - 25));
      }
      default: return (static_cast<double>(rng() >> 11) / 9007199254740992.0) * (below(2) ? 1 : -1);
    }
  }

  int64_t any_int() {
    static const int64_t special[] = {0, 1, -1, 2, 10, std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::min(), 1000000000000000000, -42};
    switch (below(3)) {
      case 0: return special[below(std::size(special))];
      case 1: return static_cast<int64_t>(rng());
      default: return static_cast<int64_t>(below(2001)) - 1000;
    }
  }

  std::string any_str() {
    static const char* pieces[] = {"a", "Z", "x y", "'", "\"", "\\", "\n", "\r", "\t", "" /* NUL, appended below */,
                                   "\x1f", "\x7f", "\xc2\x80", "\xc2\xa0", "\xc2\xad", "\xc3\xa9", "\xe2\x80\xa8",
                                   "\xe2\x80\xa9", "\xef\xbb\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                   "\xee\x80\x80", "\xcd\xb8", "\xe2\x80\x8b", "\xe4\xb8\xad", "\xcc\x81",
                                   "\xef\xbf\xbd", "\xf0\x9d\x84\x9e", "\xc2\x85", "\x08", "\x0c", "/", "{", "}", "1",
                                   "\xe3\x80\x80", "\xed\x9f\xbf", "\xc3\xbf"};
    std::string s;
    size_t n = below(7);
    for (size_t i = 0; i < n; ++i) {
      size_t k = below(std::size(pieces));
      if (k == 9)
        s += '\0';
      else
        s += pieces[k];
    }
    return s;
  }

  Value scalar() {
    switch (below(6)) {
      case 0: return Value();
      case 1: return Value(below(2) == 0);
      case 2: return Value(any_int());
      case 3: return Value(any_float());
      default: return Value(any_str());
    }
  }

  Value key() {
    switch (below(9)) {
      case 0: return Value();
      case 1: return Value(below(2) == 0);
      case 2:
      case 3: return Value(static_cast<int64_t>(below(20)) - 5);
      case 4: return Value(any_float());
      case 5: return Value::tuple({Value(static_cast<int64_t>(below(3))), Value(any_str())});
      default: return Value(any_str());
    }
  }

  Value value(int depth) {
    if (depth >= 3 || below(3) == 0) return scalar();
    size_t n = below(5);
    switch (below(4)) {
      case 0: {
        Value t = Value::list();
        for (size_t i = 0; i < n; ++i) t.append(value(depth + 1));
        return Value::tuple_of(t.items());
      }
      case 1: {
        Value l = Value::list();
        for (size_t i = 0; i < n; ++i) l.append(value(depth + 1));
        return l;
      }
      default: {
        Value d = Value::dict();
        // Mostly one key kind per dict, so sorting succeeds often enough to be compared.
        size_t mode = below(4);
        for (size_t i = 0; i < n; ++i) {
          Value k = mode == 0 ? key() : mode == 1 ? Value(any_str()) : Value(static_cast<int64_t>(below(30)) - 10);
          d.set(k, value(depth + 1));
        }
        return d;
      }
    }
  }

  std::string number_text() {
    static const char* pieces[] = {"1", "0", "9", "5", "_", ".", "e", "E", "+", "-", " ", "\t", "inf", "nan",
                                   "Infinity", "x", "00", "\xc2\xa0", "\x1c", "12345678901234567890", "e400",
                                   "e-400", "iNf", "N", "0x1", "\xe3\x80\x80"};
    std::string s;
    size_t n = 1 + below(6);
    for (size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  std::string broken_json(const std::string& good) {
    static const char chars[] = "{}[],:\"\\ u0123456789abcdefeE.+-ntfNI\n\t\x01";
    std::string s = good;
    switch (below(3)) {
      case 0:
        if (!s.empty()) s.resize(below(s.size()));
        break;
      case 1: s.insert(below(s.size() + 1), 1, chars[below(sizeof chars - 1)]); break;
      default:
        if (!s.empty()) s[below(s.size())] = chars[below(sizeof chars - 1)];
        break;
    }
    return utf8_valid(s) ? s : good;
  }
};

std::string expect_line(const std::function<std::string()>& f) {
  try {
    return 'R' + hex(f());
  } catch (const PyError& e) {
    return 'E' + hex(std::string(e.type_name()) + ": " + e.message());
  }
}

std::string show(const std::string& line) {
  if (line.empty()) return "<missing>";
  if (line == "BIG") return line;
  return line.substr(0, 1) + " " + str_repr(unhex(line.substr(1)));
}

// The script reads its lines from stdin and writes its answers to stdout.
testing_support::ProcResult run_python(const std::string& input) {
  testing_support::ProcOptions io;
  io.input = input;
  return testing_support::run_process({kPython, "-c", kScript}, io);
}

TEST(PyValueDiff, MatchesPython) {
  ASSERT_EQ(access(kPython, X_OK), 0) << kPython << " is needed: Debian's python3";
  Gen gen;
  std::vector<std::string> input;
  std::vector<std::string> expected;  // our line for each line Python prints
  std::vector<std::string> what;      // description for failure messages
  const json::DumpOptions opts[] = {{}, {2, true, true, true, true}, {std::nullopt, false, false}, {0, true}};
  const char* opt_names[] = {"dumps()", "dumps(indent=2, sort_keys, default=str)", "dumps(ensure_ascii=False)",
                             "dumps(indent=0, sort_keys)"};
  std::vector<std::string> good_json;
  for (int n = 0; n < 3000; ++n) {
    Value v = gen.value(0);
    std::string tok;
    tokens(v, tok);
    input.push_back("V " + tok);
    std::string r = expect_line([&] { return v.repr(); });
    expected.push_back(r);
    expected.push_back(expect_line([&] { return v.str(); }));
    for (const auto& o : opts) expected.push_back(expect_line([&] { return json::dumps(v, o); }));
    expected.push_back(expect_line([&] { return json::loads(json::dumps(v)).repr(); }));
    std::string label = show(r);
    what.push_back("repr of " + label);
    what.push_back("str of " + label);
    for (const char* name : opt_names) what.push_back(std::string(name) + " of " + label);
    what.push_back("loads(dumps()) of " + label);
    try {
      good_json.push_back(json::dumps(v));
    } catch (const PyError&) {
    }
  }
  const size_t value_lines = expected.size();
  for (int n = 0; n < 2000; ++n) {
    std::string t = gen.number_text();
    input.push_back("P " + hex(t));
    std::string i;
    try {
      i = expect_line([&] { return Value(py_int(t)).repr(); });
    } catch (...) {
      i = "?";
    }
    if (i.rfind('E', 0) == 0 && unhex(i.substr(1)).rfind("OverflowError", 0) == 0) i = "BIG";
    expected.push_back(i);
    expected.push_back(expect_line([&] { return float_repr(py_float(t)); }));
    what.push_back("int(" + str_repr(t) + ")");
    what.push_back("float(" + str_repr(t) + ")");
  }
  for (size_t n = 0; n < 3000 && !good_json.empty(); ++n) {
    std::string t = gen.broken_json(good_json[n % good_json.size()]);
    input.push_back("J " + hex(t));
    expected.push_back(expect_line([&] { return json::loads(t).repr(); }));
    what.push_back("loads(" + str_repr(t) + ")");
  }

  std::string input_text;
  for (const auto& l : input) input_text += l + '\n';
  const auto py = run_python(input_text);
  ASSERT_EQ(py.code, 0) << "python run failed\n" << py.err;
  const std::vector<std::string> got = testing_support::split_lines(py.out);

  ASSERT_EQ(got.size(), expected.size());
  int mismatches = 0;
  // Our loads of Python's own dumps() text must read what Python's loads reads.
  for (size_t v = 0; v < value_lines; v += 7) {
    const std::string& py_text = got[v + 2];
    if (py_text.rfind('R', 0) != 0) continue;
    std::string ours = expect_line([&] { return json::loads(unhex(py_text.substr(1))).repr(); });
    if (ours == got[v + 6]) continue;
    if (++mismatches <= 25)
      ADD_FAILURE() << "loads of python's " << show(py_text) << "\n  python: " << show(got[v + 6])
                    << "\n  ours:   " << show(ours);
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (got[i] == expected[i] || got[i] == "SKIP") continue;
    if (++mismatches <= 25)
      ADD_FAILURE() << what[i] << "\n  python: " << show(got[i]) << "\n  ours:   " << show(expected[i]);
  }
  size_t errors = 0, skipped = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    errors += got[i].rfind('E', 0) == 0;
    skipped += got[i] == "SKIP";
  }
  std::printf("compared %zu lines: %zu errors, %zu skipped\n", got.size(), errors, skipped);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tessel
