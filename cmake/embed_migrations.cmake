# Writes OUT: a C++ source holding every MIGRATION_DIR/NNNN_<name>.sql file, in name order, as
# base::MigrationFiles(). Run at build time whenever a migration file changes.
file(GLOB files RELATIVE ${MIGRATION_DIR} ${MIGRATION_DIR}/*.sql)
list(SORT files)
set(body "// Generated from schema/migrations/*.sql at build time. Do not edit.\n#include \"base/schema_files.h\"\n\nnamespace base {\n\nconst std::vector<SchemaFile>& MigrationFiles() {\n  static const std::vector<SchemaFile> kFiles = {\n")
foreach(f ${files})
  file(READ ${MIGRATION_DIR}/${f} text)
  string(APPEND body "      {\"${f}\", R\"ranvel_sql(${text})ranvel_sql\"},\n")
endforeach()
string(APPEND body "  };\n  return kFiles;\n}\n\n}  // namespace base\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
