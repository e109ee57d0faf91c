# Which interface the program embeds, and the build step that makes it: the web interface of ui/
# built by this build (ZORVIK_UI=built, the default), or a placeholder page asked for by name.
# Included by app/CMakeLists.txt where the program is built; sets ui_source, the generated source
# that holds the files (embedded_ui_assets(), app/shell/ui_assets.hpp). It names its own files from
# its folder, so that a project of its own can include it alone.
set(ui_source ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_ui_assets.cpp)
cmake_path(SET ui_dir NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../ui")

if(ZORVIK_UI STREQUAL "built")
  # Node.js and npm as the user's shell finds them, on the PATH: npm runs the `node` found there.
  set(ui_tools_missing)
  foreach(tool node npm)
    string(TOUPPER ${tool} name)
    find_program(ZORVIK_${name}_PROGRAM ${tool}
                 NO_PACKAGE_ROOT_PATH NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
    if(NOT ZORVIK_${name}_PROGRAM)
      list(APPEND ui_tools_missing ${tool})
    endif()
  endforeach()
  if(ui_tools_missing)
    list(JOIN ui_tools_missing " ni " ui_tools_missing)
    message(FATAL_ERROR "la compilation construit l’interface que le programme embarque (ui/) avec "
                        "Node.js et npm, et ne trouve pas ${ui_tools_missing} dans le PATH : installez-les "
                        "avec scripts/install-deps, puis configurez de nouveau. Un programme sans "
                        "interface, qui ne peut pas se connecter, se configure avec -DZORVIK_UI=placeholder")
  endif()
  # What the interface's tools run on: the engines of vite, vitest and the packages they bring
  # (^18.0.0 || >=20.0.0), Debian 12's own Node.js 18 included.
  execute_process(COMMAND ${ZORVIK_NODE_PROGRAM} --version RESULT_VARIABLE node_result
                  OUTPUT_VARIABLE node_version ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(NOT node_result STREQUAL "0" OR NOT node_version MATCHES "^[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "Node.js (${ZORVIK_NODE_PROGRAM}) ne dit pas sa version (node --version) : "
                        "réinstallez-le avec scripts/install-deps, puis configurez de nouveau")
  endif()
  if(node_version VERSION_LESS 18 OR (node_version VERSION_GREATER_EQUAL 19 AND node_version VERSION_LESS 20))
    message(FATAL_ERROR "Node.js ${node_version} (${ZORVIK_NODE_PROGRAM}) ne peut pas construire "
                        "l’interface (ui/), qui demande Node.js 18, ou 20 ou plus récent : installez-en "
                        "un (le paquet nodejs de Debian 12, par exemple), puis configurez de nouveau")
  endif()

  # Built into this build tree, so that builds of several presets never write the same files.
  set(ui_base ${CMAKE_CURRENT_BINARY_DIR}/ui)
  # Every input of the interface's build; node_modules and its lock are not.
  file(GLOB ui_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ui_dir}/*.json ${ui_dir}/*.ts
       ${ui_dir}/*.js ${ui_dir}/*.mjs ${ui_dir}/*.html ${ui_dir}/.npmrc)
  file(GLOB_RECURSE ui_tree_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${ui_dir}/src/* ${ui_dir}/tests/* ${ui_dir}/scripts/*)
  add_custom_command(
    OUTPUT ${ui_base}/index.html
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${ui_dir} -DOUTPUT_DIR=${ui_base}
            -DNODE=${ZORVIK_NODE_PROGRAM} -DNPM=${ZORVIK_NPM_PROGRAM}
            -P ${CMAKE_CURRENT_LIST_DIR}/build_interface.cmake
    DEPENDS ${ui_inputs} ${ui_tree_inputs} ${CMAKE_CURRENT_LIST_DIR}/build_interface.cmake
    COMMENT "Building the interface (ui/, npm)"
    VERBATIM)
  # The interface alone: scripts/test runs its unit tests once its npm packages are there.
  add_custom_target(zorvik_interface DEPENDS ${ui_base}/index.html)
elseif(ZORVIK_UI STREQUAL "placeholder")
  set(ui_base ${CMAKE_CURRENT_LIST_DIR}/platform/placeholder)
  message(WARNING "ZORVIK_UI=placeholder : le programme embarque, à la place de l’interface, une page "
                  "qui dit qu’elle n’est pas incluse ; il ne peut pas se connecter, et scripts/package "
                  "comme scripts/install-user le refusent. -DZORVIK_UI=built y met l’interface")
else()
  message(FATAL_ERROR "ZORVIK_UI vaut built (l’interface, construite depuis ui/) ou placeholder (une "
                      "page qui dit qu’elle n’est pas incluse), pas « ${ZORVIK_UI} »")
endif()

add_custom_command(
  OUTPUT ${ui_source}
  COMMAND ${CMAKE_COMMAND} -DBASE_DIR=${ui_base} -DFUNCTION=embedded_ui_assets -DOUTPUT=${ui_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  DEPENDS ${ui_base}/index.html ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  COMMENT "Embedding the interface files"
  VERBATIM)
