# The MongoDB driver calls functions that libmongoc exports and its headers
# leave out (db/mongo/mongo_private_symbols.hpp). It looks them up as it
# runs, so that a library without one fails MongoDB connects alone; the
# library the build links must have each.
include(CheckSourceCompiles)

set(QDB_MONGOC_PRIVATE_SYMBOLS
    _mongoc_client_pool_set_stream_initiator
    mongoc_client_default_stream_initiator
    _mongoc_host_list_from_string_with_err)

# Fails the configuration, naming what `library` (a target or a file) lacks.
function(qdb_require_mongoc_symbols library)
  string(MAKE_C_IDENTIFIER "${library}" id)
  set(CMAKE_REQUIRED_LIBRARIES "${library}")
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(symbol IN LISTS QDB_MONGOC_PRIVATE_SYMBOLS)
    check_source_compiles(C "char ${symbol}(void);\nint main(void) { return ${symbol}(); }\n"
                          QDB_MONGOC_${id}_HAS_${symbol})
    if(NOT QDB_MONGOC_${id}_HAS_${symbol})
      message(FATAL_ERROR "The libmongoc in use (${library}) lacks ${symbol}, which the MongoDB driver calls: "
                          "build against libmongoc 1.23 (Debian's libmongoc-dev).")
    endif()
  endforeach()
endfunction()
