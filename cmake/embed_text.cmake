# Writes OUT: a C++ source defining NAMESPACE::FUNCTION() as the text of the file IN, so a
# data file of the repository ships inside the program. Run at build time when IN changes.
file(READ ${IN} text)
set(body "// Generated from ${IN} at build time. Do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nstd::string_view ${FUNCTION}() {\n  static constexpr std::string_view kText = R\"ranvel_text(${text})ranvel_text\";\n  return kText;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
