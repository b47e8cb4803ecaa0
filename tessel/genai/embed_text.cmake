# Writes a text file into a C++ source as a function returning a string_view.
# -DINPUT, -DOUTPUT, -DNAMESPACE, -DFUNCTION
file(READ "${INPUT}" TEXT)
string(FIND "${TEXT}" ")TESSEL_TEXT\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nstd::string_view ${FUNCTION}() {\n  static constexpr std::string_view text = R\"TESSEL_TEXT(${TEXT})TESSEL_TEXT\";\n  return text;\n}\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
