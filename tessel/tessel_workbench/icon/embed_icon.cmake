# Writes the icon PNG as a byte array (INPUT -> OUTPUT).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#include \"tessel/tessel_workbench/icon_data.h\"\nnamespace tessel::workbench {\nconst unsigned char kIconPng[] = {${bytes}};\nconst size_t kIconPngSize = ${size};\n}\n")
