// Build-time helper: compresses one file of the built page with Brotli
// (largest window, best quality) and prints the policy source form of the
// SHA-256 of its original bytes ("'sha256-<base64>'").
//   compress_asset <input> <output.br>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: compress_asset <input> <output.br>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "compress_asset: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data())) {
    std::cerr << "compress_asset: Brotli failed on " << argv[1] << "\n";
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(size));
  file.close();
  if (!file) {
    std::cerr << "compress_asset: cannot write " << argv[2] << "\n";
    return 1;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::cout << "'sha256-" << std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) << "'";
  return 0;
}
