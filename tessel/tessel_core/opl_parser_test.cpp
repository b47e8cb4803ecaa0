/*
 * Checks the model and data lexers and parsers by feeding them literal texts and comparing token
 * lists, trees and error messages in printed form. Many tests read one text along two routes, from
 * a finished token list and straight from the text, and want the same value or the same error at
 * the same line. Cases sit in small tables that a loop walks through, with the helpers at the top
 * turning tokens and trees into strings. The fixture tests compare whole files with stored
 * results, and rewrite those results instead when an environment variable is set. The last tests
 * generate long inputs in memory, where line counting and list storage are put under load.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/tessel_core/opl_parser.h"
#include "tessel/testing/test_support.h"

namespace tessel::core {
namespace {

namespace fs = std::filesystem;

using testing_support::read_file;

fs::path fixture_dir() { return fs::path(testing_support::source_dir()) / "tests" / "fixtures" / "parser"; }

// Lets a stored result compare equal whether or not its file ends in a line end. Update mode
// writes one "\n" after the text, while the freshly made string has none. Only the tail is cut, so
// a CR inside the file still makes a difference.
std::string strip_trailing_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The same options serve for comparing and for writing the .json fixtures, so changing the indent
// here makes the stored files differ until they are written again.
std::string dump_tree(const Value& v) {
  json::DumpOptions o;
  o.indent = 2;
  return json::dumps(v, o);
}

// Joins the tokens as type:value with one blank between them. Values are put in as they are, so a
// token that spans lines shows its line end: "subject\n  to" gives "SUBJECT_TO:subject\n  to". An
// empty token list gives an empty string.
std::string lex_summary(const std::vector<Token>& toks) {
  std::string out;
  for (const Token& t : toks) {
    if (!out.empty()) out += " ";
    out += t.type + ":" + t.value;
  }
  return out;
}

// ---------------- lexers ----------------

TEST(OPLLexer, TokenTypesOfTheEditorsTable) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // Several rows pin down how context decides a token. In "x - -1 - (-y)" a minus after a name or
  // number is MINUS, and one after an operator or an opening parenthesis is UMINUS. "int+" is one
  // token but "int +" is two, "intx" is a plain name, and "subject" without "to" is a name as
  // well. The value of a string literal has lost its quotes and its escape, so \" shows as a bare
  // quote.
  const Case cases[] = {
      {"dvar int+ x; dvar float+ y;", "DVAR:dvar INT_POS:int+ NAME:x SEMI:; DVAR:dvar FLOAT_POS:float+ NAME:y SEMI:;"},
      {"int n; float f; boolean b; string s;",
       "INT:int NAME:n SEMI:; FLOAT:float NAME:f SEMI:; BOOLEAN:boolean NAME:b SEMI:; STRING:string NAME:s SEMI:;"},
      {"range R = 1..n;", "RANGE:range NAME:R EQUALS:= NUMBER:1 DOTDOT:.. NAME:n SEMI:;"},
      {"param int n = ...;", "PARAM:param INT:int NAME:n EQUALS:= ELLIPSIS:... SEMI:;"},
      {"set S; tuple T {}", "SET:set NAME:S SEMI:; TUPLE:tuple NAME:T LBRACE:{ RBRACE:}"},
      {"subject to {} subject\n  to constraints", "SUBJECT_TO:subject to LBRACE:{ RBRACE:} SUBJECT_TO:subject\n  to CONSTRAINTS:constraints"},
      {"subject x", "NAME:subject NAME:x"},
      {"minimize maximize sum forall in", "MINIMIZE:minimize MAXIMIZE:maximize SUM:sum FORALL:forall IN:in"},
      {"a <= b >= c == d != e < f > g", "NAME:a LE:<= NAME:b GE:>= NAME:c EQ:== NAME:d NEQ:!= NAME:e LT:< NAME:f GT:> NAME:g"},
      {"true false 3 2.5 1e-3 .5 7.", "BOOLEAN_LITERAL:true BOOLEAN_LITERAL:false NUMBER:3 NUMBER:2.5 NUMBER:1e-3 NUMBER:.5 NUMBER:7."},
      {"a.cost", "NAME:a DOT:. NAME:cost"},
      {"x - -1 - (-y)", "NAME:x MINUS:- UMINUS:- NUMBER:1 MINUS:- LPAREN:( UMINUS:- NAME:y RPAREN:)"},
      {"\"a\\\"b\" // c\n/* d */", "STRING_LITERAL:a\"b COMMENT:// c COMMENT:/* d */"},
      {"=> && || ! ? : #[ ]# * /", "IMPLIES:=> AND:&& OR:|| NOT:! QUESTION:? COLON:: HASH_LBRACKET:#[ RBRACKET_HASH:]# TIMES:* DIVIDE:/"},
      {"integer intx int +", "NAME:integer NAME:intx INT:int PLUS:+"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex_summary(OPLLexer().tokenize(c.text)), c.tokens) << c.text;
}

TEST(OPLLexer, OffsetsAreCodePointsAndLinesCount) {
  // "é" is two bytes, "€" three: offsets after them are in characters.
  std::string text = "// é€\n\"ü\" x\n  y";
  auto toks = OPLLexer().tokenize(text);
  // Fatal on purpose, since the checks below index the list up to toks[3]. Counted in characters,
  // the comment takes 0 to 4, the line end is 5, the string starts at 6 and x is at 10. Counted in
  // bytes the string would start at 9, because the comment's last two characters take five bytes.
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0].index, 0);
  EXPECT_EQ(toks[0].length, 5);
  EXPECT_EQ(toks[1].type, "STRING_LITERAL");
  EXPECT_EQ(toks[1].index, 6);
  EXPECT_EQ(toks[1].length, 3);
  EXPECT_EQ(toks[1].lineno, 2);
  EXPECT_EQ(toks[2].index, 10);
  EXPECT_EQ(toks[3].index, 14);
  EXPECT_EQ(toks[3].lineno, 3);
}

TEST(OPLLexer, LeadingByteOrderMarkIsSkipped) {
  auto toks = OPLLexer().tokenize("\xEF\xBB\xBFx");
  ASSERT_EQ(toks.size(), 1u);
  // The mark gives no token but still counts as one character, so x is at 1 and not at 0. Offsets
  // therefore match a text in which the mark is kept.
  EXPECT_EQ(toks[0].index, 1);
  EXPECT_EQ(OPLDataParser().parse_text("\xEF\xBB\xBFn = 1;").repr(), "{'n': 1}");
}

TEST(OPLLexer, MultiLineCommentKeepsItsStartLine) {
  auto toks = OPLLexer().tokenize("/* a\nb\nc */ x");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].lineno, 1);
  EXPECT_EQ(toks[0].length, 11);
  EXPECT_EQ(toks[1].lineno, 3);
}

// The data lexer has a smaller set of keywords: "param" and "set" are recognised, while "dvar" is
// an ordinary name here. Angle brackets come out as LT and GT, so it is left to the parser to read
// them as the ends of a tuple.
TEST(OPLDataLexer, TokenTypes) {
  EXPECT_EQ(lex_summary(OPLDataLexer().tokenize("param n = -5; set S = {<\"a\", 1>}; dvar")),
            "PARAM:param NAME:n EQUALS:= UMINUS:- NUMBER:5 SEMI:; SET:set NAME:S EQUALS:= LBRACE:{ LT:< "
            "STRING_LITERAL:a COMMA:, NUMBER:1 GT:> RBRACE:} SEMI:; NAME:dvar");
}

TEST(OPLLexer, EveryColouredTokenTypeOccurs) {
  const char* coloured[] = {"DVAR", "INT", "FLOAT", "INT_POS", "FLOAT_POS", "BOOLEAN", "BOOLEAN_LITERAL", "RANGE",
                            "PARAM", "SET", "SUBJECT_TO", "MINIMIZE", "MAXIMIZE", "SUM", "FORALL", "IN", "LE",
                            "GE", "EQ", "NEQ", "NUMBER", "NAME", "ELLIPSIS", "DOTDOT", "DOT", "STRING_LITERAL",
                            "STRING", "UMINUS", "TUPLE", "COMMENT"};
  // One text has to produce each type in the list above, so a type added there needs a piece of
  // text here. The "-1" stands after a keyword, which makes its sign UMINUS, and the "// c" must
  // stay last because it swallows the rest of the line.
  auto toks = OPLLexer().tokenize(
      "dvar int float int+ float+ boolean true range param set subject to minimize maximize sum forall in "
      "<= >= == != 1 x ... .. . \"s\" string -1 tuple // c");
  for (const char* type : coloured) {
    bool found = false;
    for (const Token& t : toks) found = found || t.type == type;
    EXPECT_TRUE(found) << type;
  }
}

// ---------------- errors ----------------

struct ErrorCase {
  const char* text;
  bool data;
  // Compared with the start of the message only, so a case may stop before the detail and the hint
  // that follow.
  const char* message_prefix;
  // Counted from 1. For an error at the end of the text, the cases want the line of the last
  // token: line ends and comments after it do not move the number.
  int64_t lineno;
};

void expect_error(const ErrorCase& c) {
  // Model and data text are read both from their token lists and straight from the scanner.
  for (bool streamed : {false, true}) {
    // Only SemanticError is caught. An exception of another kind leaves the function and fails the
    // whole test, which also skips the cases that come after it.
    try {
      if (c.data && streamed) {
        OPLDataParser().parse_text(c.text);
      } else if (c.data) {
        // The lexer is a named object because the parser is given its address along with the
        // tokens, so it has to live until the parse is over.
        OPLDataLexer lexer;
        OPLDataParser().parse(lexer.tokenize(c.text), &lexer);
      } else if (streamed) {
        OPLParser().parse_text(c.text);
      } else {
        OPLParser().parse(OPLLexer().tokenize(c.text));
      }
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const SemanticError& e) {
      // Searching backwards from position 0 can only match at the very start, so this is a "starts
      // with" check.
      EXPECT_EQ(e.message().rfind(c.message_prefix, 0), 0u) << c.text << "\n  got: " << e.message();
      EXPECT_EQ(e.lineno(), Value(c.lineno)) << c.text << "\n  got: " << e.message();
      // Every fault of a data file names its line as the data file's.
      EXPECT_EQ(e.data_file_line(), c.data) << e.str();
      // Illegal characters of a model have no hint of their own.
      if (std::string(c.message_prefix).rfind("Illegal character '", 0) != 0) {
        // The quote in the prefix tested above tells the two languages apart: a model error reads
        // "Illegal character '@'", a data error "Illegal character in .dat file". Data errors for
        // illegal characters therefore still have to carry a hint.
        EXPECT_NE(e.message().find("Hint:"), std::string::npos) << e.message();
      }
    }
  }
}

TEST(OPLParserErrors, MessagesCarryTheHintedWordsAndTheLine) {
  const ErrorCase cases[] = {
      {"dvar float x;\nminimize x\nsubject to { x >= 0; }", false, "Syntax error at or near token 'subject to'", 3},
      {"dvar float x;\nminimize x;\nsubject to {\n  x >= ;\n}", false, "Syntax error at or near token ';'", 4},
      {"dvar float x;\nsubject to {\n  x >= 1;\n", false, "Syntax error at end of file", 3},
      {"dvar float x;\nminimize (x + 1", false, "Syntax error at end of file", 2},
      {"dvar float x;\nminimize x @ 2;", false, "Illegal character '@'", 2},
      {"dvar float x;\n\"open", false, "Syntax error at end of file", 2},
      {"/* never closed\n", false, "Syntax error at end of file", 1},
      {"dvar float x;\nsubject to { 0 <= x <= 1; }", false, "Syntax error at or near token '<='", 2},
      {"dvar float x;\nsubject to { x + 1; }", false, "Syntax error at or near token 'x'", 2},
      {"minimize 1;\nminimize 2;", false, "Syntax error at or near token 'minimize'", 2},
      // A subscript read through another array, at any depth of its expression and in either
      // bracket; an indexed decision expression stays an index (its body stands there).
      {"int p[1..2] = [2, 1];\ndvar float x[1..2];\nminimize sum(i in 1..2) x[p[i]];", false,
       "Syntax error at or near token '[': an indexed name cannot be used inside a subscript", 3},
      {"int p[1..2] = [2, 1];\ndvar float x[1..2][1..2];\nminimize x[1][(p[1] + 1) - 1];", false,
       "Syntax error at or near token '[': an indexed name cannot be used inside a subscript", 3},
      {"int p[1..2] = [2, 1];\nfloat c[1..2] = [1, 2];\ndvar float x;\nminimize x;\nsubject to {\n  x >= c[p[2]];\n}",
       false, "Syntax error at or near token '[': an indexed name cannot be used inside a subscript", 6},
      // The model text is scanned whole before it is parsed: the later lexer error comes first.
      {"dvar float x;\nminimize x x;\nsubject to { x >= 1; }\n@", false, "Illegal character '@'", 4},
      {"dvar float x;\nsubject to {\n  x >= 1;\n// the end\n", false, "Syntax error at end of file", 3},
      {"n = 5;\nm = [1, 2;", true, "Syntax error in .dat file at or near token ';'", 2},
      {"n = 5;\nm = [1, 2", true, "Syntax error in .dat file at end of file", 2},
      {"n = 5;\ndvar float x;", true, "Syntax error in .dat file at or near token 'float'", 2},
      {"n = 5;\nm = {\"a\" @ };", true, "Illegal character in .dat file", 2},
      {"n = 5;\nm = \\\"x\\\";", true, "Illegal character in .dat file", 2},
      {"R = 1..2.5;", true, "Syntax error in .dat file at or near token '..'", 1},
      {"n = 99999999999999999999;", true, "Syntax error in .dat file at or near token '99999999999999999999'", 1},
      // A lexer error later in the text is the one reported, before an earlier syntax error.
      {"n = [1 2;\nm = \"open", true, "Syntax error in .dat file at end of file: unterminated string", 2},
      {"n = ];\nm = 1 @;", true, "Illegal character in .dat file", 2},
      {"n = 1;\nm = [1,\n2\n// done\n", true, "Syntax error in .dat file at end of file", 3},
      // The end of the text after a comma is at the comma's line, in a run of numbers or tuples.
      {"A = [1\n,", true, "Syntax error in .dat file at end of file", 2},
      {"A = [1, 2,\n3\n\n,\n", true, "Syntax error in .dat file at end of file", 4},
      {"S = {<1, 2>\n,", true, "Syntax error in .dat file at end of file", 2},
      {"x = #[\"a\": 1, \"a\": 2]#;\n$", true, "Illegal character in .dat file", 2},
      {"x = \"a\\\"b\" 1;", true, "Syntax error in .dat file at or near token '1'", 1},
      {"x = [1] \"a\\\"b\";", true, "Syntax error in .dat file at or near token '\"a\"b\"'", 1},
      // A mapping has no hash: it is no key, alone or in a tuple.
      {"n = 1;\np = #[ #[ \"a\": 1 ]# : 2 ]#;", true, "Syntax error in .dat file at or near token '#[': a key cannot be a mapping", 2},
      {"p = #[ <1, #[\"a\": 1]#> : 2 ]#;", true, "Syntax error in .dat file at or near token '<': a key cannot be a mapping", 1},
      {"int d[1..2] = #[#[1: 2]#: 3]#;", false, "Syntax error at or near token '#[': a key cannot be a mapping", 1},
      {"int n = 1;\nint d[1..2] = #[1: 1,\n  #[1: 2]#: 3]#;", false, "Syntax error at or near token '#[': a key cannot be a mapping", 3},
      // A lone CR ends a line (and a // comment) as LF does.
      {"dvar float x;\rminimize x @ 2;", false, "Illegal character '@'", 2},
      {"dvar float x; // note\rminimize x @ 2;", false, "Illegal character '@'", 2},
      {"dvar float x;\r\nminimize x @ 2;", false, "Illegal character '@'", 2},
      {"dvar float x;\r\"open\rx", false, "Syntax error at end of file", 2},
      {"n = 5; // c\rm = [1, 2;", true, "Syntax error in .dat file at or near token ';'", 2},
  };
  for (const ErrorCase& c : cases) expect_error(c);
}

// A key given twice in one mapping is refused at its line, whatever the mapping's size and
// depth; keys equal as numbers (1, 1.0, true) are the same key. Siblings may share keys.
TEST(OPLParserErrors, ARepeatedKeyIsRefusedAtItsLine) {
  struct Case {
    const char* text;
    // Compared whole, not as a prefix, so these messages must carry nothing after the name of the
    // assignment.
    const char* message;
    // The line of the second occurrence, not of the first.
    int64_t lineno;
  };
  // The message shows the key as it was written the second time: 1 followed by 1.0 reports 1.0,
  // and true followed by 1 reports 1. It names the outermost assignment even for an inner mapping,
  // so the repeated "x" inside "b" is reported for 'c'. Text keys are shown in quotes and tuple
  // keys as (1, 'b').
  const Case cases[] = {
      {"p = #[\"a\": 1,\n\"b\": 2, \"a\": 3]#;", "Duplicate key 'a' in the data of 'p'", 2},
      {"p = #[\"k0\": 0, \"k1\": 1, \"k2\": 2, \"k3\": 3, \"k4\": 4, \"k5\": 5, \"k6\": 6, \"k7\": 7,\n"
       "\"k8\": 8, \"k9\": 9, \"k10\": 10,\n\"k3\": 11]#;",
       "Duplicate key 'k3' in the data of 'p'", 3},
      {"q = #[1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 6, 7: 7, 8: 8, 9: 9,\n1.0: 10]#;", "Duplicate key 1.0 in the data of 'q'", 2},
      {"q = #[true: 1,\n1: 2]#;", "Duplicate key 1 in the data of 'q'", 2},
      {"t = #[<1, \"a\">: 1, <1, \"b\">: 2, <2, \"a\">: 3, <2, \"b\">: 4, <3, \"a\">: 5, <3, \"b\">: 6,\n"
       "<4, \"a\">: 7, <4, \"b\">: 8, <5, \"a\">: 9, <1, \"b\">: 10]#;",
       "Duplicate key (1, 'b') in the data of 't'", 2},
      {"c = #[\"a\": #[\"x\": 1, \"y\": 2]#,\n\"b\": #[\"x\": 1,\n\"x\": 2]#]#;", "Duplicate key 'x' in the data of 'c'", 3},
      {"c = #[\"a\": #[\"x\": 1]#,\n\"b\": #[\"x\": 1]#,\n\"a\": 3]#;", "Duplicate key 'a' in the data of 'c'", 3},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      try {
        if (streamed) {
          OPLDataParser().parse_text(c.text);
        } else {
          OPLDataLexer lexer;
          OPLDataParser().parse(lexer.tokenize(c.text), &lexer);
        }
        ADD_FAILURE() << "no error for: " << c.text;
      } catch (const SemanticError& e) {
        EXPECT_EQ(e.message(), c.message) << c.text;
        EXPECT_EQ(e.lineno(), Value(c.lineno)) << c.text;
      }
    }
  }
}

TEST(OPLParserErrors, DeepNestingEndsInAClearError) {
  // 400 is a little over the limit of 300 levels. 100000 is there to show that the refusal comes
  // before the depth can use up the stack.
  for (int depth : {400, 100000}) {
    std::string model = "minimize " + std::string(depth, '(') + "1" + std::string(depth, ')') + ";";
    // ErrorCase holds bare pointers, so the string behind c_str() must be a named variable that
    // outlives the call.
    expect_error({model.c_str(), false, "Syntax error at or near token '('", 1});
    std::string neg = "minimize " + std::string(depth, '!') + "x;";
    expect_error({neg.c_str(), false, "Syntax error at or near token '!'", 1});
    std::string data = "x = " + std::string(depth, '[') + std::string(depth, ']') + ";";
    expect_error({data.c_str(), true, "Syntax error in .dat file at or near token '['", 1});
  }
  // A long product chain grows the tree, not the stack; past the tree limit it is refused. (A
  // chain of + and - is grouped so that its depth stays small: the end-to-end tests solve one.)
  std::string chain = "dvar float x;\nminimize x";
  // A product chain is one level deeper in the tree with each factor, although nothing in the text
  // is nested. The expected prefix leaves the token open, because where the limit strikes depends
  // on kMaxTreeDepth.
  for (int i = 0; i < 2000; ++i) chain += " * 1";
  chain += ";";
  expect_error({chain.c_str(), false, "Syntax error at or near token", 2});
}

// The limit that the message names is the one that holds: 300 levels parse, 301 do not.
TEST(OPLParserErrors, TheNestingLimitIsTheOneItsMessageNames) {
  struct Case {
    // A plain function pointer, which the lambdas below can convert to only because they capture
    // nothing.
    std::string (*text)(int depth);
    bool data;
    int refused;  // a depth that is refused: exactly 301 for brackets; signs share the budget
  };
  // The refused sign depth is 320 and not 301 because signs are charged to the recursion budget, 3
  // * 300 + 16 = 916, at 3 a sign. 300 signs cost 900 and fit, with 16 to spare for the other
  // calls, while 320 cost 960 and do not. Brackets are counted exactly, so 301 is enough for them.
  const Case cases[] = {
      {[](int d) { return "dvar float x;\nminimize " + std::string(d, '(') + "x" + std::string(d, ')') + ";"; }, false, 301},
      {[](int d) { return "dvar float x;\nminimize " + std::string(d, '-') + "x;"; }, false, 320},
      {[](int d) { return "x = " + std::string(d, '[') + "1" + std::string(d, ']') + ";"; }, true, 301},
  };
  for (const Case& c : cases) {
    for (int depth : {100, 300}) {
      const std::string text = c.text(depth);
      std::string err = "<no error>";
      try {
        if (c.data)
          OPLDataParser().parse_text(text);
        else
          OPLParser().parse_text(text);
      } catch (const PyError& e) {
        err = e.str();
      }
      EXPECT_EQ(err, "<no error>") << text.substr(0, 40) << " at depth " << depth;
    }
    const std::string deeper = c.text(c.refused);
    // Stays empty if the parse succeeds. The search below then finds nothing, so a text that is
    // wrongly accepted fails the test too.
    std::string err;
    try {
      if (c.data)
        OPLDataParser().parse_text(deeper);
      else
        OPLParser().parse_text(deeper);
    } catch (const PyError& e) {
      err = e.str();
    }
    EXPECT_NE(err.find("nesting deeper than 300 levels is not supported"), std::string::npos) << err;
  }
}

TEST(OPLParserErrors, ModerateNestingAndChainsParse) {
  std::string model = "dvar float x;\nminimize " + std::string(60, '(') + "x" + std::string(60, ')');
  // Together with the parenthesised x this makes 501 terms, well over the 32 that are folded to
  // the left (kLeftFoldedTerms). The chain therefore goes through the balanced grouping and must
  // not run into the tree depth limit.
  for (int i = 0; i < 500; ++i) model += " + x";
  model += ";";
  Value tree = OPLParser().parse_text(model);
  EXPECT_EQ(tree.at("objective").at("type"), Value("minimize"));
}

// ---------------- whole trees ----------------

std::vector<fs::path> fixtures(const char* ext) {
  std::vector<fs::path> out;
  // Looks at the one folder only, without going into subfolders. A missing folder makes the
  // iterator throw, which fails the test that asked for the list.
  for (const auto& e : fs::directory_iterator(fixture_dir()))
    if (e.path().extension() == ext) out.push_back(e.path());
  // A directory is listed in no fixed order, so sorting makes the fixtures run, and fail, in the
  // same order on each machine.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OPLParserTrees, ModelFixturesGiveTheirExpectedTrees) {
  auto mods = fixtures(".mod");
  // Without this check an empty folder would let the loop below run zero times and the test pass.
  ASSERT_FALSE(mods.empty());
  for (const fs::path& mod : mods) {
    fs::path expected = mod;
    expected.replace_extension(".json");
    const std::string text = read_file(mod);
    // This is the tree read straight from the text. It is the one compared with the stored file
    // and the one written in update mode.
    std::string got = dump_tree(OPLParser().parse_text(text));
    // The text read as it is scanned and the token list give one tree.
    EXPECT_EQ(dump_tree(OPLParser().parse(OPLLexer().tokenize(text))), got) << mod.filename();
    // Update mode replaces the stored tree and skips the comparison with it, so such a run says
    // nothing about whether the tree is still right: look at the changed files afterwards. The
    // check that both routes agree has already run by this point.
    if (std::getenv("TESSEL_UPDATE_FIXTURES") != nullptr) {
      std::ofstream(expected, std::ios::binary) << got << "\n";
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(got, strip_trailing_newlines(read_file(expected))) << mod.filename();
  }
}

TEST(OPLParserTrees, DataFixturesGiveTheirExpectedShapes) {
  auto dats = fixtures(".dat");
  ASSERT_FALSE(dats.empty());
  for (const fs::path& dat : dats) {
    fs::path expected = dat;
    expected.replace_extension(".repr");
    OPLDataLexer lexer;
    // The text returned by read_file is a temporary that lasts until the end of this whole
    // statement, so it is still there while the tokens are parsed and the result is printed.
    std::string got = OPLDataParser().parse(lexer.tokenize(read_file(dat)), &lexer).repr();
    if (std::getenv("TESSEL_UPDATE_FIXTURES") != nullptr) {
      std::ofstream(expected, std::ios::binary) << got << "\n";
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(got, strip_trailing_newlines(read_file(expected))) << dat.filename();
  }
}

// Small cases where one line of text decides one node shape.
TEST(OPLParserTrees, ConstraintShapes) {
  struct Case {
    const char* constraint;
    // Written without the line number, which the loop below adds. Key order counts, since the
    // comparison is made on the printed text.
    const char* repr;
  };
  const std::string decls = "dvar float x; dvar float y; dvar boolean a; dvar boolean b;\nsubject to {\n";
  // Three rules show in the smallest cases. The sign of "-3" is folded into the number, so no
  // uminus node is left. A statement that is no comparison, such as "a;" or a logical expression,
  // is made into one by setting it == true. The sides of an implication are bare constraint nodes
  // without the 'sem_type' that comparisons inside && and || carry.
  const Case cases[] = {
      {"x <= 5;", "{'type': 'constraint', 'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': "
                  "'number', 'value': 5}}"},
      {"x >= -3;", "{'type': 'constraint', 'op': '>=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': "
                   "'number', 'value': -3}}"},
      // Atoms inside logical operators lose their parentheses and become constraint nodes.
      {"(a == 1) && (b == 0);",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'and', 'left': {'type': 'constraint', 'op': '==', "
       "'left': {'type': 'name', 'value': 'a'}, 'right': {'type': 'number', 'value': 1}, 'sem_type': 'boolean'}, "
       "'right': {'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'b'}, 'right': {'type': "
       "'number', 'value': 0}, 'sem_type': 'boolean'}}, 'right': {'type': 'boolean_literal', 'value': True, "
       "'sem_type': 'boolean'}}"},
      // Other comparisons stay boolean binops, which the back ends reify.
      {"(x <= 2) || (y >= 5);",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'or', 'left': {'type': 'binop', 'op': '<=', 'left': "
       "{'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 2}, 'sem_type': 'boolean'}, 'right': "
       "{'type': 'binop', 'op': '>=', 'left': {'type': 'name', 'value': 'y'}, 'right': {'type': 'number', 'value': "
       "5}, 'sem_type': 'boolean'}}, 'right': {'type': 'boolean_literal', 'value': True, 'sem_type': 'boolean'}}"},
      {"!(x == 3);",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'not', 'value': {'type': 'binop', 'op': '==', 'left': "
       "{'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 3}, 'sem_type': 'boolean'}}, 'right': "
       "{'type': 'boolean_literal', 'value': True, 'sem_type': 'boolean'}}"},
      {"a == 1 => x <= 5;",
       "{'type': 'implication_constraint', 'antecedent': {'type': 'constraint', 'op': '==', 'left': {'type': "
       "'name', 'value': 'a'}, 'right': {'type': 'number', 'value': 1}}, 'consequent': {'type': 'constraint', "
       "'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 5}}}"},
      {"(x >= 1) => (y == 0);",
       "{'type': 'implication_constraint', 'antecedent': {'type': 'constraint', 'op': '>=', 'left': {'type': "
       "'name', 'value': 'x'}, 'right': {'type': 'number', 'value': 1}}, 'consequent': {'type': 'constraint', "
       "'op': '==', 'left': {'type': 'name', 'value': 'y'}, 'right': {'type': 'number', 'value': 0}}}"},
      // A comparison used as a value is a boolean binop; as a side of a constraint it sheds its
      // parentheses.
      {"b == (x + y >= 2);",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'b'}, 'right': {'type': 'binop', "
       "'op': '>=', 'left': {'type': 'binop', 'op': '+', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': "
       "'name', 'value': 'y'}}, 'right': {'type': 'number', 'value': 2}, 'sem_type': 'boolean'}}"},
      {"(a == 1 && b == 0) == true;",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'and', 'left': {'type': 'constraint', 'op': '==', "
       "'left': {'type': 'name', 'value': 'a'}, 'right': {'type': 'number', 'value': 1}, 'sem_type': 'boolean'}, "
       "'right': {'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'b'}, 'right': {'type': "
       "'number', 'value': 0}, 'sem_type': 'boolean'}}, 'right': {'type': 'boolean_literal', 'value': True, "
       "'sem_type': 'boolean'}}"},
      {"x <= (y);", "{'type': 'constraint', 'op': '<=', 'left': {'type': 'name', 'value': 'x'}, 'right': {'type': "
                    "'parenthesized_expression', 'expression': {'type': 'name', 'value': 'y'}}}"},
      // Over boolean variables the same text is the threshold form: a constraint node inside.
      {"b == (a + b + 1 >= 2);",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'b'}, 'right': {'type': "
       "'constraint', 'op': '>=', 'left': {'type': 'binop', 'op': '+', 'left': {'type': 'binop', 'op': '+', "
       "'left': {'type': 'name', 'value': 'a'}, 'right': {'type': 'name', 'value': 'b'}}, 'right': {'type': "
       "'number', 'value': 1}}, 'right': {'type': 'number', 'value': 2}, 'sem_type': 'boolean'}}"},
      {"a;", "{'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'a'}, 'right': {'type': "
             "'boolean_literal', 'value': True, 'sem_type': 'boolean'}}"},
      // A boolean variable standing alone inside a logical operator is the atom "a == 1".
      {"a || !b;",
       "{'type': 'constraint', 'op': '==', 'left': {'type': 'or', 'left': {'type': 'constraint', 'op': '==', "
       "'left': {'type': 'name', 'value': 'a'}, 'right': {'type': 'number', 'value': 1}, 'sem_type': 'boolean'}, "
       "'right': {'type': 'not', 'value': {'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': "
       "'b'}, 'right': {'type': 'number', 'value': 1}, 'sem_type': 'boolean'}}}, 'right': {'type': "
       "'boolean_literal', 'value': True, 'sem_type': 'boolean'}}"},
      {"ct1: x != y;", "{'type': 'constraint', 'op': '!=', 'left': {'type': 'name', 'value': 'x'}, 'right': "
                       "{'type': 'name', 'value': 'y'}, 'label': 'ct1'}"},
  };
  for (const Case& c : cases) {
    Value tree = OPLParser().parse_text(decls + c.constraint + "\n}");
    // Each text must give one constraint, and the check is fatal because element 0 is read next.
    ASSERT_EQ(tree.at("constraints").size(), 1u) << c.constraint;
    // Every constraint records the line it starts on, last.
    std::string expected = c.repr;
    // Inserts before the last character, which is the closing brace of the outer node. For "x <=
    // 5;" the end "5}}" becomes "5}, 'lineno': 3}", so the inner nodes are expected to have no
    // line of their own. With a label, the line number still comes after it.
    expected.insert(expected.size() - 1, ", 'lineno': 3");
    EXPECT_EQ(tree.at("constraints")[0].repr(), expected) << c.constraint;
  }
}

TEST(OPLParserTrees, TupleValuedExpressionsNameTheirType) {
  Value tree = OPLParser().parse_text(
      "tuple Pt { int x; int y; }\n"
      "tuple Seg { Pt a; Pt b; float len; }\n"
      "{Seg} Segs = ...; {string} I = ...;\n"
      "Seg pick[I] = ...; Seg one = ...;\n"
      "dvar float+ w[Segs];\n"
      "minimize sum(s in Segs) s.len * w[s] + one.len + sum(i in I) pick[i].a.x;\n");
  // The checks look for single nodes inside the printed objective, so the shape of the sums around
  // them may change without breaking the test.
  std::string text = tree.at("objective").repr();
  // loop variable, as a name and as an index
  EXPECT_NE(text.find("'base': {'type': 'name', 'value': 's', 'sem_type': 'Seg'}"), std::string::npos) << text;
  EXPECT_NE(text.find("{'type': 'name_reference_index', 'name': 's', 'sem_type': 'Seg'}"), std::string::npos) << text;
  // scalar tuple parameter
  EXPECT_NE(text.find("{'type': 'name', 'value': 'one', 'sem_type': 'Seg'}"), std::string::npos) << text;
  // tuple array element, and a field whose type is a tuple type
  EXPECT_NE(text.find("'base': {'type': 'field_access', 'base': {'type': 'indexed_name', 'name': 'pick', "
                      "'dimensions': [{'type': 'name_reference_index', 'name': 'i'}], 'sem_type': 'Seg'}, "
                      "'field': 'a', 'sem_type': 'Pt'}, 'field': 'x'}"),
            std::string::npos)
      << text;
  // outside the loop the name is no longer a tuple
  Value decls = tree.at("declarations");
  // Index 4 follows the order of the text: Pt, Seg, Segs, I, pick. Tuple types are declarations
  // too and take their places in the list, so a declaration added earlier in the text moves this
  // index.
  EXPECT_EQ(decls[4].at("type"), Value("tuple_array_external"));
  EXPECT_EQ(decls[4].at("index_set"), Value("I"));
}

// The back ends skip decision expressions, so the parser writes their bodies where they are used.
TEST(OPLParserTrees, DecisionExpressionsStandForTheirBodies) {
  Value tree = OPLParser().parse_text(
      "{string} I = ...; dvar float+ x[I];\n"
      "dexpr float total = sum(i in I) x[i];\n"
      "dexpr float twice[i in I] = 2 * x[i];\n"
      "minimize total;\n"
      "subject to { forall(k in I) twice[k] <= 4; }");
  // The body arrives wrapped in a parenthesized_expression, which keeps it one operand wherever
  // the name stood. The name "total" itself is gone from the objective.
  EXPECT_EQ(tree.at("objective").at("expression").repr(),
            "{'type': 'parenthesized_expression', 'expression': {'type': 'sum', 'iterators': [{'iterator': 'i', "
            "'range': {'type': 'named_set', 'name': 'I'}}], 'expression': {'type': 'indexed_name', 'name': 'x', "
            "'dimensions': [{'type': 'name_reference_index', 'name': 'i'}]}}}");
  // The body was written with i, but the use is twice[k], so i must be replaced by k in the
  // subscript. An i left behind would name a variable that does not exist in this forall.
  EXPECT_EQ(tree.at("constraints")[0].at("constraint").at("left").repr(),
            "{'type': 'parenthesized_expression', 'expression': {'type': 'binop', 'op': '*', 'left': {'type': "
            "'number', 'value': 2}, 'right': {'type': 'indexed_name', 'name': 'x', 'dimensions': [{'type': "
            "'name_reference_index', 'name': 'k'}]}}}");
  // Expanding the uses does not remove the declaration, which keeps its place after I, x and
  // total.
  EXPECT_EQ(tree.at("declarations")[3].at("type"), Value("dexpr_indexed"));
  // The dimension of e is a bare range with no iterator, unlike twice[i in I], and the subscripted
  // use is refused at its bracket.
  expect_error({"dvar float x; dexpr float e[1..3] = x;\nminimize e[1];", false, "Syntax error at or near token '['", 2});
  // Each expression doubles the one before: the expansion budget stops it, not the memory.
  std::string doubling = "dvar float x;\ndexpr float e0 = x;\n";
  for (int i = 1; i <= 40; ++i)
    doubling += "dexpr float e" + std::to_string(i) + " = e" + std::to_string(i - 1) + " + e" + std::to_string(i - 1) + ";\n";
  expect_error({doubling.c_str(), false, "Syntax error at or near token 'e17'", 20});
}

TEST(OPLParserTrees, NestedTuplesInData) {
  Value d = OPLDataParser().parse_text("t = {<1, <2, \"b\">>}; m = #[<1, <2, 3>>: 4]#;");
  // The same tuple syntax gives two shapes: a list where it is a value, a tuple where it is a key,
  // and this holds for the inner tuple as well. The ">>" has to be read as two closing brackets.
  EXPECT_EQ(d.repr(), "{'t': [[1, [2, 'b']]], 'm': {(1, (2, 3)): 4}}");
}

// Filters and conditions are evaluated, so their comparisons stay binops even around && and ||.
TEST(OPLParserTrees, FiltersAndConditionsKeepBinops) {
  Value tree = OPLParser().parse_text(
      "int n = 3; dvar float x[1..n];\n"
      "minimize sum(i in 1..n : i == 1 || i == 0) x[i];\n"
      "subject to { forall(i in 1..n) x[i] >= ((i == 1 && n == 1) ? 1 : 0); }");
  std::string text = tree.repr();
  // The search covers the whole tree, which works because the only real constraint in the model
  // uses >=. An == constraint node could come only from the filter or from the condition, where
  // the comparisons must stay binops.
  EXPECT_EQ(text.find("'constraint', 'op': '=='"), std::string::npos) << text;
  EXPECT_NE(text.find("'index_constraint': {'type': 'or', 'left': {'type': 'binop', 'op': '=='"), std::string::npos)
      << text;
}

TEST(OPLParserTrees, LongDataArrayParses) {
  std::string text = "a = [";
  // Alternates a blank and a comma, giving "0 1, 2 3, ", and ends with a comma because the last
  // index is odd. So commas between numbers are optional and one before the closing bracket is
  // allowed.
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + (i % 2 ? ", " : " ");
  text += "];";
  Value d = OPLDataParser().parse_text(text);
  ASSERT_EQ(d.at("a").size(), 100000u);
  EXPECT_EQ(d.at("a")[99999], Value(99999));
}

// Long lists, outermost and inside other values, one after another: each keeps its own elements.
TEST(OPLParserTrees, LongListsKeepTheirOwnElements) {
  // The data text and the repr of a list of n whole numbers from `from`, or of pairs <i, i + 1>.
  auto numbers = [](int n, int from, bool pairs) {
    std::string text = pairs ? "{" : "[", shown = "[";
    // Pairs are separated by a blank alone and numbers by a comma, with one comma left before the
    // bracket. The expected text is built in the same loop in the printed form, so for two numbers
    // from 10 the text is "[10, 11, ]" and the result "[10, 11]".
    for (int i = from; i < from + n; ++i) {
      const std::string a = std::to_string(i), b = std::to_string(i + 1);
      text += pairs ? "<" + a + ", " + b + "> " : a + ", ";
      shown += (i > from ? ", " : "") + (pairs ? "[" + a + ", " + b + "]" : a);
    }
    return std::pair{text + (pairs ? "}" : "]"), shown + "]"};
  };
  // The four lists start at 0, 3, 10 and 20 and differ in length, so elements that slipped from
  // one list into another, or a list cut short, would show in the comparison. The lengths 4096 and
  // 4095 lie on both sides of a power of two.
  const auto [a, a_shown] = numbers(5000, 0, false);
  const auto [s, s_shown] = numbers(6000, 3, true);
  const auto [b, b_shown] = numbers(4096, 10, false);
  const auto [c, c_shown] = numbers(4095, 20, false);
  // Puts the long lists at the top level, in a mapping, in a list of lists and in a mapping inside
  // a list, with short lists in between. A long list that follows another must start empty, and
  // one that ends must leave the values around it whole.
  const std::string text = "a = " + a + "; s = " + s + "; e = [7, 8]; m = #[1: " + b + ", 2: " + c +
                           "]#; g = [" + a + ", " + c + ", [9]]; h = [#[5: " + b + "]#, " + a + "]; z = " + c + ";";
  const std::string expected = "{'a': " + a_shown + ", 's': " + s_shown + ", 'e': [7, 8], 'm': {1: " + b_shown +
                               ", 2: " + c_shown + "}, 'g': [" + a_shown + ", " + c_shown + ", [9]], 'h': [{5: " +
                               b_shown + "}, " + a_shown + "], 'z': " + c_shown + "}";
  EXPECT_EQ(OPLDataParser().parse_text(text).repr(), expected);
  OPLDataLexer lexer;
  EXPECT_EQ(OPLDataParser().parse(lexer.tokenize(text), &lexer).repr(), expected);
}


// Lists of whole numbers and sets of tuples of them, in the forms that data files write them:
// each read from the scanner as from the token list, to the same value or the same error at
// the same line, and the lines of what follows them still counted.
TEST(OPLParserTrees, NumberListsAndTuplesInEveryForm) {
  struct Case {
    std::string text;
    std::string outcome;  // the dict's repr, or "error: " with the message's start and " @ line"
  };
  // Makes one tuple of 17 fields separated by commas, then one of 16 separated by blanks, and
  // builds the expected text alongside.
  std::string wide = "w = {<", wide_shown = "{'w': [[";
  for (int i = 1; i <= 17; ++i) {
    wide += std::to_string(i) + (i < 17 ? ", " : ">, <");
    wide_shown += std::to_string(i) + (i < 17 ? ", " : "], [");
  }
  for (int i = 1; i <= 16; ++i) {
    wide += std::to_string(i) + (i < 16 ? " " : ">};");
    wide_shown += std::to_string(i) + (i < 16 ? ", " : "]]}");
  }
  // 299 brackets and the tuple make exactly 300 levels, which is allowed. One case below adds a
  // single bracket around this text, and the tuple becomes level 301 and is refused at its '<'.
  const std::string deep = std::string(299, '[') + "<1, 2>" + std::string(299, ']');
  const Case cases[] = {
      {"a = [1, 2 3,\n4 ,5,];", "{'a': [1, 2, 3, 4, 5]}"},
      {"s = {<1, 2>, <3 4>,\r\n<5,6,>\r<7, 8> <9, 10>\t,\f<11,\v12>};",
       "{'s': [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]]}"},
      {"s = {<1, 2>, <3, \"x\">, <4, 5>, <6, 2.5>, <7, -1>, <8, 1e3>, <9, 2E1>, <10, 11>};",
       "{'s': [[1, 2], [3, 'x'], [4, 5], [6, 2.5], [7, -1], [8, 1000.0], [9, 20.0], [10, 11]]}"},
      {"a = [123456789012345678, 1234567890123456789, 007, 0, 5.];",
       "{'a': [123456789012345678, 1234567890123456789, 7, 0, 5.0]}"},
      {"a = [1, /* two */ 2, // three\n3];", "{'a': [1, 2, 3]}"},
      {"s = {<1, <2, 3>>, <<4, 5>, 6>, <>};", "{'s': [[1, [2, 3]], [[4, 5], 6], []]}"},
      {"m = #[<1, 2>: 3, <4, 5>: 6]#; t = {<1, 2>, <\"a\", 2>};", "{'m': {(1, 2): 3, (4, 5): 6}, 't': [[1, 2], ['a', 2]]}"},
      {wide, wide_shown},
      {"d = " + deep + ";", "{'d': " + std::string(299, '[') + "[1, 2]" + std::string(299, ']') + "}"},
      {"d = [" + deep + "];", "error: Syntax error in .dat file at or near token '<': nesting deeper than 300 levels @ 1"},
      {"a = [1..3];", "error: Syntax error in .dat file at or near token '..': expected a value @ 1"},
      {"a = [1, 2,\n3,\n4,, 5];", "error: Syntax error in .dat file at or near token ',': expected a value @ 3"},
      {"a = [1, 2x];", "error: Syntax error in .dat file at or near token 'x': expected a value @ 1"},
      {"s = {<1, 2>,\n<3, 4>\n<5, 6>=};", "error: Syntax error in .dat file at or near token '>=': expected a value @ 3"},
      {"s = {<1, 2>, <=3>};", "error: Syntax error in .dat file at or near token '<=': expected a value @ 1"},
      {"s = {<1,\n2>, <3, 4>\n, <5, 6>,, <7, 8>};", "error: Syntax error in .dat file at or near token ',': expected a value @ 3"},
      {"s = {<, 1>};", "error: Syntax error in .dat file at or near token ',': expected a value @ 1"},
      {"s = {<1, 2>,\n<3, 4>,\r\n<5, 6>};\nb = ;", "error: Syntax error in .dat file at or near token ';': expected a value @ 4"},
      {"a = [1,\n2,\r3];\rb = @;", "error: Illegal character in .dat file: '@' on line 4 @ 4"},
      {"s = {<1,\r2>,\r\n<3,\r\n4>};\rb = ;", "error: Syntax error in .dat file at or near token ';': expected a value @ 5"},
      {"s = {<1, 2>, <3, 4>", "error: Syntax error in .dat file at end of file: expected a value @ 1"},
      {"a = [1, 2]", "error: Syntax error in .dat file at end of file: expected ';' @ 1"},
      {"a = [1,\n2\n3\n\n", "error: Syntax error in .dat file at end of file: expected a value @ 3"},
      {"s = {<1, 2>,\n<3,\n4>\r\n\n", "error: Syntax error in .dat file at end of file: expected a value @ 3"},
      {"s = {<1, 2>,\n<3, 4>};\n\n", "{'s': [[1, 2], [3, 4]]}"},
  };
  auto outcome = [](auto read) {
    try {
      return read().repr();
    } catch (const SemanticError& e) {
      // Must keep the form of the expected texts in the table, with " @ " before the line, because
      // the loop below cuts them there.
      return "error: " + e.message() + " @ " + e.lineno().repr();
    }
  };
  for (const Case& c : cases) {
    const std::string streamed = outcome([&] { return OPLDataParser().parse_text(c.text); });
    const std::string listed = outcome([&] {
      OPLDataLexer lexer;
      return OPLDataParser().parse(lexer.tokenize(c.text), &lexer);
    });
    // Only the first 80 characters of the text are shown on failure, since the wide and deep cases
    // are long.
    EXPECT_EQ(streamed, listed) << c.text.substr(0, 80);
    if (c.outcome.starts_with("error: ")) {
      const size_t at = c.outcome.rfind(" @ ");
      EXPECT_TRUE(streamed.starts_with(c.outcome.substr(0, at))) << streamed;
      EXPECT_TRUE(streamed.ends_with(c.outcome.substr(at))) << streamed;
    } else {
      EXPECT_EQ(streamed, c.outcome);
    }
  }
}


// Sets of tuples of whole numbers over megabytes, read straight from the bytes: the values, the
// errors and their lines are the token-by-token reading's, wherever in the run a tuple of another
// kind or a line end of another kind stands.
TEST(OPLParserTrees, LongTupleRunsReadAsTokenByToken) {
  struct Case {
    const char* name;
    const char* eol;       // after every seventh tuple
    int at;                // the tuple replaced by `other` (-1: none)
    const char* other;     // printf form over the tuple's two fields
    const char* after;     // text after the tuples
  };
  // Most cases put an illegal character in the assignment after the run. Its error carries a line
  // number, so it shows whether the lines inside the long run were counted right on both routes.
  // The odd tuple stands at the first position, at the last (149999) or somewhere between, so that
  // the fast reading has to stop and go on at different places.
  const Case cases[] = {
      {"plain", "\n", -1, "", "};\nx = 1;"},
      {"crlf", "\r\n", -1, "", "};\nx = [1, 2 @];"},
      {"lone cr", "\r", -1, "", "};\nx = [1, 2 @];"},
      {"no line ends", " ", -1, "", "};\nx = [1, 2 @];"},
      {"double comma", "\n", 91234, "<%d, %d>,", "};\nx = 1;"},
      {"comment", "\n", 70001, "<%d, %d> // note\n", "};\nx = [1, 2 @];"},
      {"float field", "\n", 100000, "<%d, %d.5>", "};\nx = [1, 2 @];"},
      {"three fields", "\n", 110007, "<%d, %d, 7>", "};\nx = [1, 2 @];"},
      {"negative field", "\n", 60000, "<%d, -%d>", "};\nx = [1, 2 @];"},
      {"text field", "\n", 50000, "<%d, \"%d\">", "};\nx = [1, 2 @];"},
      {">=", "\n", 80000, "<%d, %d>=", "};\nx = 1;"},
      {"illegal byte", "\n", 120000, "<%d, %d @>", "};\nx = 1;"},
      {"first tuple", "\n", 0, "<%d, %d.5>", "};\nx = [1, 2 @];"},
      {"last tuple", "\n", 149999, "<%d, %d, 1>", "};\nx = [1, 2 @];"},
      {"unclosed at the end", "\n", -1, "", ""},
      {"unclosed before a line end", "\r\n", -1, "", "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "n = 3;\ns = {";
    // Large enough for the longest form in the table: with two numbers of six digits, the one with
    // the comment takes 25 characters.
    char buf[64];
    for (int i = 0; i < 150000; ++i) {
      // Spreads the fields over 1 to 100000 in a fixed way: tuple 1 is <7920, 4730>. The product
      // is taken in 64 bits because 149999 * 104729 is over 15 billion, more than an int holds.
      const int a = static_cast<int>(1 + (int64_t{i} * 7919) % 100000), b = static_cast<int>(1 + (int64_t{i} * 104729) % 100000);
      // The replacement is itself the format string, so a new one must take exactly two ints. With
      // -1 the index does not match and each tuple has the plain form.
      std::snprintf(buf, sizeof buf, i == c.at ? c.other : "<%d, %d>", a, b);
      text += buf;
      text += i % 7 == 6 ? std::string(",") + c.eol : std::string(", ");
    }
    text += c.after;
    // Guards the size the test is about, more than 2097152 bytes. Lowering the count or the width
    // of the numbers would stop here instead of quietly testing a short text.
    ASSERT_GT(text.size(), size_t{1} << 21);
    // Returns errors as text, so a fault is compared like a value. No outcome is written down for
    // these cases: the token route is the reference that the direct route must match.
    auto read = [&](bool tokens) {
      try {
        return tokens ? OPLDataParser().parse(OPLDataLexer().tokenize(text)).repr()
                      : OPLDataParser().parse_text(text).repr();
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
    };
    const std::string direct = read(false), by_tokens = read(true);
    // Compares the beginnings first, so that a difference there is printed in readable length. The
    // check after it covers the whole text but only as true or false, which keeps megabytes of
    // output and a slow comparison of strings out of a failure report.
    EXPECT_EQ(direct.substr(0, 300), by_tokens.substr(0, 300));
    EXPECT_TRUE(direct == by_tokens);
  }
}

}  // namespace
}  // namespace tessel::core
