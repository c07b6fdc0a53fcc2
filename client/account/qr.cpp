// The QR code of a Telegram sign-in link as a PNG data address, so that the
// page can show it without fetching anything.
#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <vector>

#include "client/account/internal.h"
#include "pkg/base/base64.h"

namespace account {
namespace {

// Side of one QR module in pixels; each dark module is painted as a 4 by 4 black square.
constexpr int kModulePixels = 4;
// Light border on each side, counted in modules: it adds 2 * 4 * 4 = 32 pixels to the side.
constexpr int kQuietModules = 4;

}  // namespace

// Gives an empty string when a step fails. A link with a zero byte is refused because the encoder
// takes a C string and would stop there, giving a code for a shorter link.
std::string qrDataURL(const std::string& link) {
  if (link.empty() || link.find('\0') != std::string::npos) return {};
  QRcode* qr = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  const int modules = qr->width;
  // For example, 21 modules give (21 + 8) * 4 = 116 pixels.
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  // 8-bit grey: 0 black, 255 white.
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 holds the colour; the higher bits tell other things about the module.
      if (!(qr->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < kModulePixels; ++dy) {
        size_t row = static_cast<size_t>((y + kQuietModules) * kModulePixels + dy) * side;
        std::memset(&pixels[row + (x + kQuietModules) * kModulePixels], 0, kModulePixels);
      }
    }
  }
  QRcode_free(qr);

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(side);
  img.height = static_cast<png_uint_32>(side);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr) || size == 0) {
    png_image_free(&img);
    return {};
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&img, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return {};
  }
  png.resize(size);
  return "data:image/png;base64," + base::EncodeBase64(png, base::Base64::Standard);
}

}  // namespace account
