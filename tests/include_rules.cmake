# The include rules of the launcher, the daemon, their runtime and the
# shell library, checked on every #include "..." line of their sources
# (ctest runs this script: cmake -DSOURCE_DIR=<tree> -P include_rules.cmake).
#
# A file's layer is the first row whose pattern its path (below the source
# tree) matches; a file may include headers of its own layer and of the
# layers its row names. The launcher's tiers include only downward, so
# pm_rinq.h is included by pm_rinq.cpp and pm_rinq_main.cpp alone.
#
cmake_minimum_required(VERSION 3.25)

#       layer        path pattern                                             may include
set(RULES
  "runtime     ^common/src/                                              -"
  "runtime     ^rinq/src/pm/(pm_common|pm_b2b|x_drel_linux)              -"
  "state       ^rinq/src/pm/pm_rinq_state[.]h$                           runtime"
  "alloc       ^rinq/src/pm/pm_alloc                                     runtime,state"
  "command     ^rinq/src/pm/pm_command                                   runtime,state,alloc"
  "contact     ^rinq/src/pm/(pm_contact|pm_ionode_file)                  runtime,state,alloc,command"
  "manager     ^rinq/src/pm/pm_manager                                   runtime,state,alloc,command,contact"
  "respond     ^rinq/src/pm/pm_respond                                   runtime,state,alloc,command,contact,manager"
  "rinq        ^rinq/src/pm/pm_rinq([.]h|[.]cpp|_main[.]cpp)$            runtime,state,alloc,command,contact,manager,respond"
  "vaskd       ^rinq/src/pm/pm_vaskd                                     runtime"
  "nusk_common ^nusk/common/                                             -"
  "nusk_local  ^nusk/local/                                              nusk_common"
  "nusk_remote ^nusk/remote/                                             nusk_common")
# Where a quoted include is looked for after the including file's own
# folder (the include paths of the libraries).
set(SEARCH common/src rinq/src/pm nusk/common nusk/local nusk/remote)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source tree> -P include_rules.cmake")
endif()

# The layer of path into out, and what it may include into may; empty when
# no row matches.
function(layer_of path out may)
  set(${out} "" PARENT_SCOPE)
  foreach(row ${RULES})
    string(REGEX REPLACE " +" ";" fields "${row}")
    list(GET fields 0 layer)
    list(GET fields 1 pattern)
    list(GET fields 2 allowed)
    if(path MATCHES "${pattern}")
      string(REPLACE "," ";" allowed "${allowed}")
      list(REMOVE_ITEM allowed "-")
      set(${out} ${layer} PARENT_SCOPE)
      set(${may} "${allowed}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/common/src/*.h ${SOURCE_DIR}/common/src/*.cpp
  ${SOURCE_DIR}/rinq/src/*.h ${SOURCE_DIR}/rinq/src/*.cpp
  ${SOURCE_DIR}/nusk/*.h ${SOURCE_DIR}/nusk/*.cpp)
set(broken "")
foreach(file ${files})
  layer_of(${file} layer may)
  if(layer STREQUAL "")
    string(APPEND broken "\n  ${file}: in no layer of the table")
    continue()
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" name "${line}")
    set(target "")
    foreach(d ${dir} ${SEARCH} .)
      if(target STREQUAL "" AND EXISTS ${SOURCE_DIR}/${d}/${name})
        file(RELATIVE_PATH target ${SOURCE_DIR} ${SOURCE_DIR}/${d}/${name})
      endif()
    endforeach()
    if(target STREQUAL "")
      string(APPEND broken "\n  ${file}: \"${name}\" is no header of the source tree")
      continue()
    endif()
    layer_of(${target} target_layer target_may)
    if(NOT target_layer STREQUAL layer AND NOT target_layer IN_LIST may)
      string(APPEND broken "\n  ${file} (${layer}) includes ${target} (${target_layer})")
    endif()
  endforeach()
endforeach()
if(NOT broken STREQUAL "")
  message(FATAL_ERROR "includes against the rules:${broken}")
endif()
list(LENGTH files count)
message(STATUS "include rules hold for ${count} files")
