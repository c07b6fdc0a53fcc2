/*
 * Checks the account helpers that need no running manager: link checking, error codes, device
 * names and the QR image. The link and code tests are tables, where each row goes through one call
 * and is compared with the expected outcome. The image test takes the data address apart again,
 * from base64 to PNG to pixels, and compares the pixels with a QR code it encodes itself. No state
 * is shared between the tests except the constant key.
 */
#include <png.h>
#include <qrencode.h>

#include <gtest/gtest.h>

#include <cstring>

#include "client/account/account.h"
#include "client/account/internal.h"
#include "client/account/testhub_test.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/base64.h"
#include "pkg/base/format.h"

namespace account {
namespace {

// A valid key of exactly 32 characters: 10 digits, 10 small letters, 10 capitals, then the two
// signs a key may also hold. Dropping or adding one character makes it invalid.
const std::string k32 = "0123456789abcdefghijABCDEFGHIJ_-";

// The refused rows mostly differ from a good link in one part, such as scheme, host, bot name or
// key length. Bot names are tried at the edges of the 5 to 32 range: "Abcde" passes, "Abcd" and 33
// letters fail.
TEST(ParseTarget, Telegram) {
  const std::string hub = "https://hub.example";
  const std::string tail = "?start=app_" + k32;
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"https://t.me/TavrinBot" + tail, true},
      {"HTTPS://t.me/TavrinBot" + tail, true},
      {"https://t.me/TavrinBot" + tail + "&start=app_other", true},  // one key, first value
      {"https://t.me/Abcde" + tail, true},
      {"http://t.me/TavrinBot" + tail, false},
      {"https://telegram.example/TavrinBot" + tail, false},
      {"https://t.me:443/TavrinBot" + tail, false},
      {"https://T.ME/TavrinBot" + tail, false},
      {"https://user@t.me/TavrinBot" + tail, false},
      {"https://t.me/TavrinBot" + tail + "#frag", false},
      {"https:t.me/TavrinBot" + tail, false},
      {"https://t.me/Abcd" + tail, false},
      {"https://t.me/1TavrinBot" + tail, false},
      {"https://t.me/" + std::string(33, 'a') + tail, false},
      {"https://t.me/TavrinBot/x" + tail, false},
      {"https://t.me/Tavrin-Bot" + tail, false},
      {"https://t.me/TavrinBot?start=" + k32, false},
      {"https://t.me/TavrinBot?start=app_" + k32.substr(1), false},
      {"https://t.me/TavrinBot?start=app_" + k32 + "x", false},
      {"https://t.me/TavrinBot?Start=app_" + k32, false},
      {"https://t.me/TavrinBot" + tail + "&x=1", false},
      {"https://t.me/TavrinBot?start=app_" + k32.substr(2) + "%zz", false},
      {"https://t.me/TavrinBot" + tail + ";x=1", false},
      {"https://t.me/TavrinBot", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Target t;
    base::Error e = ParseTarget("telegram", c.link, hub, &t);
    EXPECT_EQ(!e, c.ok) << c.link;
    if (e) {
      EXPECT_TRUE(base::Is(e, ErrBadTarget)) << c.link;
      continue;
    }
    std::string bot = c.link.substr(13, c.link.find('?') - 13);
    EXPECT_EQ(t.URL, "https://t.me/" + bot + "?start=app_" + k32) << c.link;
    EXPECT_EQ(t.AppURL, "tg://resolve?domain=" + bot + "&start=app_" + k32) << c.link;
  }
}

// Every row names its own hub, because a Google link has to agree with the hub's address in
// scheme, host and port. The same key is used throughout, so the good rows can be checked against
// the hub address plus a fixed tail.
TEST(ParseTarget, Google) {
  struct Case {
    std::string hub;
    std::string link;
    bool ok;
  } cases[] = {
      {"https://hub.example", "https://hub.example/auth/google/start?r=" + k32, true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/auth/google/start?r=" + k32, true},
      {"https://hub.example", "https://evil.example/auth/google/start?r=" + k32, false},
      {"https://hub.example", "http://hub.example/auth/google/start?r=" + k32, false},
      {"https://hub.example", "https://hub.example:8443/auth/google/start?r=" + k32, false},
      {"http://127.0.0.1:8080", "http://127.0.0.1/auth/google/start?r=" + k32, false},
      {"https://hub.example", "https://hub.example/auth/google/start/?r=" + k32, false},
      {"https://hub.example", "https://hub.example/auth/google/begin?r=" + k32, false},
      {"https://hub.example", "https://hub.example/auth/google/start?s=" + k32, false},
      {"https://hub.example", "https://hub.example/auth/google/start?r=" + k32.substr(1), false},
      {"https://hub.example", "https://hub.example/auth/google/start?r=" + k32.substr(1) + "!", false},
      {"https://hub.example", "https://hub.example/auth/google/start?r=" + k32 + "&next=x", false},
      {"https://hub.example", "https://a@hub.example/auth/google/start?r=" + k32, false},
      {"no host", "https://hub.example/auth/google/start?r=" + k32, false},
  };
  for (const Case& c : cases) {
    Target t;
    base::Error e = ParseTarget("google", c.link, c.hub, &t);
    EXPECT_EQ(!e, c.ok) << c.link;
    if (!e) {
      EXPECT_EQ(t.URL, c.hub + "/auth/google/start?r=" + k32);
      EXPECT_EQ(t.AppURL, "");
    }
  }
  // The link would pass for "google", so the provider name alone causes this refusal.
  Target t;
  EXPECT_TRUE(base::Is(ParseTarget("email", "https://hub.example/auth/google/start?r=" + k32,
                                   "https://hub.example", &t),
                       ErrBadTarget));
}

// A wrapped error must give the same code as the bare one. A hub error passes its own code on, but
// with an empty code it counts as "network", as do cancellation, a timeout and an error of no
// known kind.
TEST(Code, Table) {
  using account::testing::apiErr;
  struct Case {
    base::Error err;
    const char* code;
  } cases[] = {
      {{}, ""},
      {ErrSignedOut, "signed_out"},
      {base::Errorf("%w: сессия", ErrSignedOut), "signed_out"},
      {ErrNoEmailLogin, "login_not_found"},
      {apiErr(403, "banned"), "banned"},
      {base::Errorf("%w", apiErr(429, "too_many_requests")), "too_many_requests"},
      {apiErr(503, ""), "network"},
      {ErrBadTarget, "internal"},
      {base::ErrCanceled, "network"},
      {base::ErrDeadlineExceeded, "network"},
      {hubclient::ErrNotHub, "network"},
      {base::NewError("connection refused"), "network"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.err), c.code) << c.err.Message();
}

// The separator appears only when there is a host name. DeviceName reads the real machine, so the
// test can only ask that it is not empty.
TEST(DeviceName, HostAndSystem) {
  EXPECT_EQ(deviceName("pc1", "Debian GNU/Linux 12 (bookworm)"), "pc1 · Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(deviceName("", "Debian GNU/Linux 12 (bookworm)"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(DeviceName().empty());
}

TEST(QR, DataURLHoldsAReadablePNGOfTheLink) {
  const std::string link = "https://t.me/TavrinBot?start=app_" + k32;
  std::string url = qrDataURL(link);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  std::string b64 = url.substr(prefix.size());
  // Padded base64 comes in groups of four characters.
  EXPECT_EQ(b64.size() % 4, 0u);
  std::string png;
  ASSERT_TRUE(base::DecodeBase64(b64, base::Base64::Standard, &png));
  ASSERT_FALSE(png.empty());

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  // Set after the header is read, since that call fills in the format itself, and before
  // PNG_IMAGE_SIZE, which depends on it: grey takes one byte per pixel.
  img.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;

  // The arguments must equal those in qrDataURL; another level or mode could give a different
  // pattern.
  QRcode* qr = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  const int n = qr->width;
  ASSERT_EQ(img.width, static_cast<png_uint_32>((n + 8) * 4));
  ASSERT_EQ(img.height, img.width);
  // Every module, sampled at its centre, has the colour of the code; the
  // quiet zone is white.
  int mismatches = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      bool dark = qr->data[y * n + x] & 1;
      // Module (0, 0) starts at pixel 16 after the quiet zone, so it is sampled at (18, 18).
      unsigned char p = px[static_cast<size_t>((y + 4) * 4 + 2) * img.width + (x + 4) * 4 + 2];
      mismatches += dark != (p == 0);
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(px[0], 255);
  // Pixel (15, 15) is the last one of the quiet zone before the first module's corner.
  EXPECT_EQ(px[(4 * 4 - 1) * img.width + 4 * 4 - 1], 255);
  QRcode_free(qr);

  EXPECT_EQ(qrDataURL(""), "");
}

}  // namespace
}  // namespace account
