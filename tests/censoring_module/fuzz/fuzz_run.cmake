# Runs the fuzzer for a bounded time over the committed seeds; new inputs go
# to a scratch folder so the seed corpus stays as committed.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=20 -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=128
          -max_len=65536 -print_final_stats=1 "${SCRATCH}" "${SEEDS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fuzzer reported a failure (exit ${result})")
endif()
