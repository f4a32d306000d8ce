# protoc --encode reads text format on stdin and writes wire bytes on stdout.
execute_process(
  COMMAND "${PROTOC}" "--proto_path=${PROTO_DIR}" "--encode=quenvara.censoring.wire.Update"
          censoring_module_update.proto
  INPUT_FILE "${INPUT}"
  OUTPUT_FILE "${OUTPUT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "protoc --encode failed: ${result}")
endif()
