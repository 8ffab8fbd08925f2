# The build's check of libmongoc's private functions, against two stub
# libraries: one that lacks _mongoc_client_pool_set_stream_initiator fails
# the configuration with its name, one that has all three passes.
# cmake -DMODULE=... -DCC=... -DWORK=... -P mongoc_symbol_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project")
file(WRITE "${WORK}/project/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\nproject(symbol_check C)\ninclude(\"${MODULE}\")\n"
     "qdb_require_mongoc_symbols(\"\${STUB}\")\n")

set(all "void _mongoc_client_pool_set_stream_initiator(void) {}\n"
        "void mongoc_client_default_stream_initiator(void) {}\n"
        "void _mongoc_host_list_from_string_with_err(void) {}\n")
set(lacking "void mongoc_client_default_stream_initiator(void) {}\n"
            "void _mongoc_host_list_from_string_with_err(void) {}\n")

function(configure_with stub_name source out_result out_output)
  file(WRITE "${WORK}/${stub_name}.c" ${source})
  execute_process(COMMAND "${CC}" -shared -fPIC -o "${WORK}/lib${stub_name}.so" "${WORK}/${stub_name}.c"
                  RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "the stub ${stub_name} did not build")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/project" -B "${WORK}/build-${stub_name}"
                          "-DSTUB=${WORK}/lib${stub_name}.so"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

configure_with(lacking "${lacking}" result output)
if(result EQUAL 0)
  message(FATAL_ERROR "a libmongoc without _mongoc_client_pool_set_stream_initiator passed:\n${output}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")  # CMake wraps its messages
string(FIND "${flat}" "lacks _mongoc_client_pool_set_stream_initiator, which the MongoDB driver calls" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the failure does not name the function:\n${output}")
endif()

configure_with(whole "${all}" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a libmongoc with all three failed:\n${output}")
endif()
