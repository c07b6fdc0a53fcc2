add_test([=[JsonxSmoke.RoundTrip]=]  /work/main/build/pkg/jsonx/jsonx_test [==[--gtest_filter=JsonxSmoke.RoundTrip]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[JsonxSmoke.RoundTrip]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/pkg/jsonx SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] LABELS)
set(  jsonx_test_TESTS JsonxSmoke.RoundTrip)
