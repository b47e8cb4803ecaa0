# Writes the runner's text into a C++ source so the installed binary needs no source tree.
file(READ "${INPUT}" RUNNER_TEXT)
string(FIND "${RUNNER_TEXT}" ")TESSEL_RUNNER\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "runner.py holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from runner.py at build time.\n#include <string_view>\n\nnamespace tessel::core {\nstd::string_view runner_source() {\n  static constexpr std::string_view text = R\"TESSEL_RUNNER(${RUNNER_TEXT})TESSEL_RUNNER\";\n  return text;\n}\n}  // namespace tessel::core\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
