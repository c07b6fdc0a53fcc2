// The environment variables that the test build of the program reads
// (testmain.cpp); for the tests that start it. The program users run reads
// none of them.
#pragma once

namespace app::testbuild {

inline constexpr const char* kHeadlessEnv = "TAVRIN_HEADLESS";
inline constexpr const char* kHubEnv = "TAVRIN_TEST_HUB";
inline constexpr const char* kCAEnv = "TAVRIN_TEST_CA";
inline constexpr const char* kPicturesEnv = "TAVRIN_TEST_PICTURES";
inline constexpr const char* kTLSCertEnv = "TAVRIN_TEST_TLS_CERT";
inline constexpr const char* kControlEnv = "TAVRIN_TEST_CONTROL";
inline constexpr const char* kStopAtEnv = "TAVRIN_TEST_STOP_AT";
inline constexpr const char* kStopMarkEnv = "TAVRIN_TEST_STOP_MARK";

}  // namespace app::testbuild
