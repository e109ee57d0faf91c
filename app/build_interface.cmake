# Builds the web interface that the program embeds: a step of the build, run whenever the sources
# in ui/ are newer than the output. Installs the interface's npm packages first (npm ci) when
# ui/node_modules is missing or older than package.json or package-lock.json, then runs
# `npm run build` (type check and vite) with its output in OUTPUT_DIR, a folder of the build tree.
#   cmake -DSOURCE_DIR=<ui> -DOUTPUT_DIR=<dir> -DNODE=<node> -DNPM=<npm> -P build_interface.cmake
# Quiet when it succeeds (one line when it installed the packages); npm's own output is shown,
# followed by a French sentence, when a step fails. Every build tree of a clone shares
# ui/node_modules: the builds take turns on a lock beside it, so that npm ci never removes the
# packages while another build reads them.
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

# Best effort: where the file system has no lock service (an NFS home without it), the build goes
# on without waiting.
file(LOCK "${SOURCE_DIR}/node_modules.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE lock_result)

# Runs npm with ARGN in SOURCE_DIR; when it fails, shows what it said and stops with the sentence WHY.
function(run_npm why)
  execute_process(COMMAND "${NPM}" ${ARGN} WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result STREQUAL "0")
    string(STRIP "${output}" output)
    message(NOTICE "${output}")
    message(FATAL_ERROR "${why}")
  endif()
endfunction()

set(installed "${SOURCE_DIR}/node_modules/.package-lock.json")  # npm writes it once it has installed
if(NOT EXISTS "${installed}" OR "${SOURCE_DIR}/package.json" IS_NEWER_THAN "${installed}"
   OR "${SOURCE_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  string(CONCAT why "les paquets npm de l’interface n’ont pas pu être installés (npm ci dans "
         "${SOURCE_DIR}, ci-dessus) : vérifiez l’accès au registre de npm et la place qui reste sur le "
         "disque, puis relancez la compilation")
  run_npm("${why}" ci --no-audit --no-fund --loglevel=error)
  message("paquets npm de l’interface installés (${SOURCE_DIR}/node_modules)")
endif()

string(CONCAT why "l’interface n’a pas pu être construite (npm run build dans ${SOURCE_DIR}, ci-dessus) : "
       "corrigez l’erreur, puis relancez la compilation")
run_npm("${why}" run build -- --outDir "${OUTPUT_DIR}" --emptyOutDir)
if(NOT EXISTS "${OUTPUT_DIR}/index.html")
  message(FATAL_ERROR "la construction de l’interface n’a pas écrit ${OUTPUT_DIR}/index.html")
endif()
