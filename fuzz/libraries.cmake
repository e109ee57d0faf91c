# The libraries of the fuzz build: only the sources that the targets reach, instrumented for
# coverage. The lists follow the readers' dependencies; a link error names a missing source.

set(api ${PROJECT_SOURCE_DIR}/libs/api)
set(sync ${PROJECT_SOURCE_DIR}/libs/sync)

set(roots_source ${CMAKE_BINARY_DIR}/generated/mozilla_roots.cpp)
set(ZORVIK_ROOTS_DIR /usr/share/ca-certificates/mozilla CACHE PATH "Folder of the public root certificates (*.crt)")
add_custom_command(
  OUTPUT ${roots_source}
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${ZORVIK_ROOTS_DIR} -DOUTPUT=${roots_source} -P ${api}/embed_roots.cmake
  DEPENDS ${api}/embed_roots.cmake
  VERBATIM)

set(fuzz_api_sources
  api_error auth authorized callback_server client debug_text digest download drive_ops form http
  http_client json_text log oidc quota strict_json sync_feed throttle upload url)
list(TRANSFORM fuzz_api_sources REPLACE "(.+)" "${api}/\\1.cpp")
add_library(zorvik_fuzz_api STATIC ${fuzz_api_sources} ${roots_source})
target_include_directories(zorvik_fuzz_api PUBLIC ${PROJECT_SOURCE_DIR}/libs)
target_link_libraries(zorvik_fuzz_api
  PUBLIC CURL::libcurl nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads
         OpenSSL::Crypto OpenSSL::SSL PkgConfig::SODIUM PkgConfig::LIBSECRET Boost::boost ICU::uc)

set(fuzz_sync_sources
  model/collisions model/engine model/entry_table model/feed model/feed_items model/inventory model/local_item
  model/text_pool
  pass/feed_paging pass/folder_index pass/selective_sync plan/move_journal plan/quarantine root/big_memory root/content_hash
  root/disk root/io root/name_folding root/names root/random_id root/rename_no_replace root/sync_root root/tree_removal
  root/tree_walk root/utf8_text root/whole_file root/worker_pool
  store/entries store/pending store/retry store/row_values store/settings store/store)
list(TRANSFORM fuzz_sync_sources REPLACE "(.+)" "${sync}/\\1.cpp")
add_library(zorvik_fuzz_sync STATIC ${fuzz_sync_sources})
target_include_directories(zorvik_fuzz_sync PUBLIC ${PROJECT_SOURCE_DIR}/libs)
target_link_libraries(zorvik_fuzz_sync
  PUBLIC zorvik_fuzz_api SQLite::SQLite3 nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads
         ICU::uc ICU::i18n OpenSSL::Crypto)

# The application configuration names the updater's build settings; this build has no release key.
set(ZORVIK_UPDATE_ENDPOINT "https://127.0.0.1/drive/latest.json")
set(ZORVIK_UPDATE_PUBLIC_KEY "")
set(ZORVIK_UPDATE_FROM_ENV_VALUE false)
set(update_settings_source ${CMAKE_BINARY_DIR}/generated/update_settings.cpp)
configure_file(${PROJECT_SOURCE_DIR}/app/updates/update_settings.cpp.in ${update_settings_source} @ONLY)

set(version_source ${CMAKE_BINARY_DIR}/generated/program_version.cpp)
configure_file(${PROJECT_SOURCE_DIR}/app/program_version.cpp.in ${version_source} @ONLY)

set(fuzz_app_sources
  app_config contexts entries/autostart entries/autostart_reading entries/desktop_entry entries/desktop_value
  entries/entry_leftovers entries/entry_writing entries/own_entry lock_file program_note
  updates/current_switch updates/install_common updates/install_entries updates/install_layout
  updates/install_tree updates/minisign updates/package_install updates/package_reading
  updates/program_mark updates/running_programs updates/semver updates/version_removal
  updates/walk_failure_sentence updates/updater)
list(TRANSFORM fuzz_app_sources REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/app/\\1.cpp")
add_library(zorvik_fuzz_app STATIC ${fuzz_app_sources} ${update_settings_source} ${version_source})
target_include_directories(zorvik_fuzz_app PUBLIC ${PROJECT_SOURCE_DIR})
# The desktop entries are read with GLib's key-file reader, as the desktop reads them, and the
# session bus is asked what it can start.
zorvik_find_module(FUZZ_GLIB gio-2.0)
target_link_libraries(zorvik_fuzz_app PUBLIC zorvik_fuzz_sync PRIVATE LibArchive::LibArchive PkgConfig::FUZZ_GLIB)
