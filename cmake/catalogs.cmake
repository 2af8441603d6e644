# Message catalogs are built from the sources in the repository with gencat;
# the manual page is formatted with nroff. Both land in the build tree
# (catalogs/, man/) for the tests and are installed where the default
# NLSPATH ("/usr/share/locale/%L/%N" with LANG=C) and "rinq -h" find them.
find_program(GENCAT gencat REQUIRED)
find_program(NROFF nroff REQUIRED)
find_program(COL col REQUIRED)

set(RINQ_CATALOG_DIR ${CMAKE_BINARY_DIR}/catalogs)
file(MAKE_DIRECTORY ${RINQ_CATALOG_DIR})
set(KAVRINQ_MSG ${PROJECT_SOURCE_DIR}/common/msg/kavrinq.msg)
add_custom_command(
  OUTPUT ${RINQ_CATALOG_DIR}/kavrinq.cat
  COMMAND ${CMAKE_COMMAND} -E remove -f ${RINQ_CATALOG_DIR}/kavrinq.cat
  COMMAND ${GENCAT} ${RINQ_CATALOG_DIR}/kavrinq.cat ${KAVRINQ_MSG}
  DEPENDS ${KAVRINQ_MSG}
  COMMENT "gencat kavrinq.cat")
add_custom_target(catalogs ALL DEPENDS ${RINQ_CATALOG_DIR}/kavrinq.cat)
install(FILES ${RINQ_CATALOG_DIR}/kavrinq.cat DESTINATION /usr/share/locale/C)

set(RINQ_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${RINQ_MAN_DIR})
set(RINQ_MAN_SRC ${PROJECT_SOURCE_DIR}/rinq/man/rinq.1)
add_custom_command(
  OUTPUT ${RINQ_MAN_DIR}/rinq.1
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/format_man.sh ${RINQ_MAN_SRC} ${RINQ_MAN_DIR}/rinq.1
  DEPENDS ${RINQ_MAN_SRC} ${PROJECT_SOURCE_DIR}/cmake/format_man.sh
  VERBATIM
  COMMENT "format the rinq manual page")
add_custom_target(manpage ALL DEPENDS ${RINQ_MAN_DIR}/rinq.1)
install(FILES ${RINQ_MAN_DIR}/rinq.1 DESTINATION /usr/share/man/cat1)

# "orv_shell.cat" is generated from the shell's own built-in texts, so the
# catalog and the fallback can never disagree.
add_executable(orv_shell_catgen ${PROJECT_SOURCE_DIR}/nusk/common/catalog_main.cpp)
target_link_libraries(orv_shell_catgen PRIVATE nuskcommon)
add_custom_command(
  OUTPUT ${RINQ_CATALOG_DIR}/orv_shell.cat
  COMMAND orv_shell_catgen ${CMAKE_CURRENT_BINARY_DIR}/orv_shell.msg
  COMMAND ${CMAKE_COMMAND} -E remove -f ${RINQ_CATALOG_DIR}/orv_shell.cat
  COMMAND ${GENCAT} ${RINQ_CATALOG_DIR}/orv_shell.cat ${CMAKE_CURRENT_BINARY_DIR}/orv_shell.msg
  DEPENDS orv_shell_catgen
  COMMENT "gencat orv_shell.cat")
add_custom_target(shell_catalog ALL DEPENDS ${RINQ_CATALOG_DIR}/orv_shell.cat)
add_dependencies(catalogs shell_catalog)
install(FILES ${RINQ_CATALOG_DIR}/orv_shell.cat DESTINATION /usr/share/locale/C)
