# Builds the web interface that the program embeds: a step of the build, run whenever the sources
# in ui/ are newer than the output, before the C++ of the build. Installs the interface's npm
# packages first (npm ci) when ui/node_modules is missing or was installed from another content of
# package.json and package-lock.json, then runs `npm run build` (type check and vite) with its
# output in OUTPUT_DIR, a folder of the build tree.
#   cmake -DSOURCE_DIR=<ui> -DOUTPUT_DIR=<dir> -DNODE=<node> -DNPM=<npm> -P build_interface.cmake
# Quiet when it succeeds (one line when it installed the packages); npm's own output is shown,
# followed by a French sentence, when a step fails. Every build tree of a clone shares
# ui/node_modules: the builds take turns on a lock beside it, so that npm ci never removes the
# packages while another build reads them. The packages are installed beside node_modules and
# swapped in whole, so a failed install leaves the packages that were there. Each interface built
# is kept in node_modules/.zorvik-builds/, keyed by its inputs and the Node.js that built it: a
# second build tree of the same sources copies it rather than building it again.
foreach(setting SOURCE_DIR OUTPUT_DIR NODE NPM)
  if(NOT ${setting})
    message(FATAL_ERROR "build_interface.cmake : -D${setting}=… manque")
  endif()
endforeach()
foreach(tool NODE NPM)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${${tool}} n’existe plus, et la compilation en a besoin pour construire "
                        "l’interface (ui/) : installez Node.js et npm avec scripts/install-deps, puis "
                        "configurez de nouveau la compilation (cmake --preset …) et relancez-la")
  endif()
endforeach()

# npm runs `node` from the PATH: the one that the configuration found and checked comes first.
get_filename_component(node_dir "${NODE}" DIRECTORY)
set(ENV{PATH} "${node_dir}:$ENV{PATH}")
# No notice of npm's own new versions, no funding or audit report: a build says none of that.
set(ENV{npm_config_update_notifier} false)
set(ENV{npm_config_fund} false)
set(ENV{npm_config_audit} false)
# A registry that accepts connections and never answers fails the install within minutes rather
# than holding the build: each request waits at most 30 s, and is tried again twice at most. The
# user's own settings of these, in the environment, are kept.
foreach(setting fetch_timeout=30000 fetch_retries=2 fetch_retry_mintimeout=2000 fetch_retry_maxtimeout=10000)
  string(REPLACE "=" ";" setting "${setting}")
  list(GET setting 0 name)
  list(GET setting 1 value)
  if(NOT DEFINED ENV{npm_config_${name}})
    set(ENV{npm_config_${name}} ${value})
  endif()
endforeach()

# Best effort: where the file system has no lock service (an NFS home without it), the build goes
# on without waiting.
file(LOCK "${SOURCE_DIR}/node_modules.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE lock_result)

# Runs npm with ARGN in the folder DIR, within LIMIT seconds; when it fails, shows what it said,
# calls CLEAN_UP (a folder to remove, or "") and stops with the sentence WHY.
function(run_npm dir limit clean_up why)
  execute_process(COMMAND "${NPM}" ${ARGN} WORKING_DIRECTORY "${dir}" TIMEOUT ${limit}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result STREQUAL "0")
    if(clean_up)
      file(REMOVE_RECURSE "${clean_up}")
    endif()
    if(NOT result MATCHES "^[0-9]+$")  # "Process terminated due to timeout", for one
      string(APPEND output "\n${result}")
    endif()
    string(STRIP "${output}" output)
    message(NOTICE "${output}")
    message(FATAL_ERROR "${why}")
  endif()
endfunction()

# The packages' description: the content of package.json and package-lock.json.
file(SHA256 "${SOURCE_DIR}/package.json" json_hash)
file(SHA256 "${SOURCE_DIR}/package-lock.json" lock_hash)
string(SHA256 packages_key "${json_hash} ${lock_hash}")
set(modules "${SOURCE_DIR}/node_modules")
set(stamp "${modules}/.zorvik-packages")  # written once the packages of that description are there
set(installed_key "")
if(EXISTS "${stamp}" AND EXISTS "${modules}/.package-lock.json")
  file(READ "${stamp}" installed_key)
endif()
if(NOT installed_key STREQUAL packages_key)
  string(CONCAT why "les paquets npm de l’interface n’ont pas pu être installés (npm ci dans "
         "${SOURCE_DIR}, ci-dessus) : vérifiez l’accès au registre de npm et la place qui reste sur le "
         "disque, puis relancez la compilation")
  # Installed in a folder of their own beside node_modules, then swapped in.
  set(staging "${SOURCE_DIR}/.node_modules-staging")
  file(REMOVE_RECURSE "${staging}" "${SOURCE_DIR}/.node_modules-old")
  file(MAKE_DIRECTORY "${staging}")
  foreach(file package.json package-lock.json .npmrc)
    if(EXISTS "${SOURCE_DIR}/${file}")
      file(COPY "${SOURCE_DIR}/${file}" DESTINATION "${staging}")
    endif()
  endforeach()
  run_npm("${staging}" 1800 "${staging}" "${why}" ci --no-audit --no-fund --loglevel=error)
  file(WRITE "${staging}/node_modules/.zorvik-packages" "${packages_key}")
  if(EXISTS "${modules}")
    file(RENAME "${modules}" "${SOURCE_DIR}/.node_modules-old")
  endif()
  file(RENAME "${staging}/node_modules" "${modules}")
  file(REMOVE_RECURSE "${staging}" "${SOURCE_DIR}/.node_modules-old")
  message("paquets npm de l’interface installés (${modules})")
endif()

# The interface's key: every input of its build (as app/interface.cmake lists them), the packages
# and the Node.js that builds it.
file(GLOB inputs RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false "${SOURCE_DIR}/*.json"
     "${SOURCE_DIR}/*.ts" "${SOURCE_DIR}/*.js" "${SOURCE_DIR}/*.mjs" "${SOURCE_DIR}/*.html" "${SOURCE_DIR}/.npmrc")
file(GLOB_RECURSE tree_inputs RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false
     "${SOURCE_DIR}/src/*" "${SOURCE_DIR}/tests/*" "${SOURCE_DIR}/scripts/*")
list(APPEND inputs ${tree_inputs})
list(SORT inputs)
execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE node_version ERROR_QUIET)
set(description "${NODE} ${node_version} ${packages_key}\n")
foreach(input IN LISTS inputs)
  file(SHA256 "${SOURCE_DIR}/${input}" hash)
  string(APPEND description "${input} ${hash}\n")
endforeach()
string(SHA256 build_key "${description}")
set(builds "${modules}/.zorvik-builds")
set(kept "${builds}/${build_key}")

if(EXISTS "${kept}/index.html")
  file(REMOVE_RECURSE "${OUTPUT_DIR}")
  file(COPY "${kept}/" DESTINATION "${OUTPUT_DIR}")
  # Newer than the inputs, as a build's output is; the kept one counts as newly used.
  file(TOUCH_NOCREATE "${OUTPUT_DIR}/index.html" "${kept}")
else()
  string(CONCAT why "l’interface n’a pas pu être construite (npm run build dans ${SOURCE_DIR}, ci-dessus) : "
         "corrigez l’erreur, puis relancez la compilation")
  run_npm("${SOURCE_DIR}" 1800 "" "${why}" run build -- --outDir "${OUTPUT_DIR}" --emptyOutDir)
  if(NOT EXISTS "${OUTPUT_DIR}/index.html")
    message(FATAL_ERROR "la construction de l’interface n’a pas écrit ${OUTPUT_DIR}/index.html")
  endif()
  # Kept whole or not at all; the four newest interfaces are kept.
  file(REMOVE_RECURSE "${kept}.new")
  file(COPY "${OUTPUT_DIR}/" DESTINATION "${kept}.new")
  file(RENAME "${kept}.new" "${kept}" RESULT renamed)
  file(REMOVE_RECURSE "${kept}.new")
  file(GLOB others LIST_DIRECTORIES true "${builds}/*")
  list(LENGTH others count)
  while(count GREATER 4)
    set(oldest "")
    foreach(other IN LISTS others)
      if(NOT oldest OR "${oldest}" IS_NEWER_THAN "${other}")
        set(oldest "${other}")
      endif()
    endforeach()
    file(REMOVE_RECURSE "${oldest}")
    list(REMOVE_ITEM others "${oldest}")
    math(EXPR count "${count} - 1")
  endwhile()
endif()
