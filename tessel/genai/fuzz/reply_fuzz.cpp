// libFuzzer entry over the reader of language-model replies: any text gives a model and data or
// none, and a feedback record, without an exception, a crash or a sanitizer report.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTESSEL_FUZZ=ON
//   cmake --build build-fuzz --target genai_reply_fuzz
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/tessel/genai/genai_reply_fuzz -max_total_time=300 -max_len=100000 corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/genai/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (auto e = tessel::genai::extract_model_and_data(reply)) {
    if (e->model.empty()) std::abort();  // a model found is never empty
  }
  const tessel::Value f = tessel::genai::parse_feedback_reply(reply);
  if (!f.is_dict() || !f.get(tessel::Value("feedback")).is_str()) std::abort();
  return 0;
}
