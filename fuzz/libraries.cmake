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
  collisions content_hash engine entries feed feed_paging inventory io move_journal names pending
  quarantine random_id retry row_values selective_sync settings store sync_root text_pool utf8_text
  worker_pool)
list(TRANSFORM fuzz_sync_sources REPLACE "(.+)" "${sync}/\\1.cpp")
add_library(zorvik_fuzz_sync STATIC ${fuzz_sync_sources})
target_include_directories(zorvik_fuzz_sync PUBLIC ${PROJECT_SOURCE_DIR}/libs)
target_link_libraries(zorvik_fuzz_sync
  PUBLIC zorvik_fuzz_api SQLite::SQLite3 nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads
         ICU::uc ICU::i18n OpenSSL::Crypto)

add_library(zorvik_fuzz_app STATIC ${PROJECT_SOURCE_DIR}/app/contexts.cpp)
target_include_directories(zorvik_fuzz_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zorvik_fuzz_app PUBLIC zorvik_fuzz_sync)
