# Writes OUT with the build's revision count and short commit hash, read from git in
# SOURCE_DIR; a tree outside git gets fixed texts. The file is rewritten only on change.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE r1)
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE r2)
if(NOT r1 EQUAL 0 OR count STREQUAL "")
  set(count "0")
endif()
if(NOT r2 EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown")
endif()
file(WRITE ${OUT}.tmp "// Generated at build time. Do not edit.\nnamespace service {\nextern const char kRevisionCount[] = \"${count}\";\nextern const char kCommitHash[] = \"${hash}\";\n}  // namespace service\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
