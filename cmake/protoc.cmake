# Runs protoc and passes on what it prints, but for the "Import X is unused." warnings of the
# imports named in KEEP_IMPORTS: those imports are kept on purpose (the file's descriptor lists
# them as dependencies, and they make the imported file register first), so the warning says
# nothing. Fails when protoc fails.
#
#   cmake -DPROTOC=<protoc> -DPROTOC_ARGS=<args, |-separated> [-DKEEP_IMPORTS=<a.proto|b.proto>]
#         -P protoc.cmake
string(REPLACE "|" ";" _args "${PROTOC_ARGS}")
string(REPLACE "|" ";" _keep "${KEEP_IMPORTS}")
execute_process(COMMAND "${PROTOC}" ${_args} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                ERROR_VARIABLE _err)
if(_out)
  message("${_out}")
endif()
string(REPLACE "\n" ";" _lines "${_err}")
foreach(_line IN LISTS _lines)
  set(_kept FALSE)
  foreach(_imp IN LISTS _keep)
    if(_line MATCHES ": warning: Import ${_imp} is unused\\.$")
      set(_kept TRUE)
    endif()
  endforeach()
  if(_line AND NOT _kept)
    message("${_line}")
  endif()
endforeach()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "protoc failed (${_rc})")
endif()
