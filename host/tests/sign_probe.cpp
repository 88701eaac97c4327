// Test signer: tagarel_sign_probe FILE... makes a fresh minisign key pair and prints the public key as the build
// setting holds it, then the manifest signature (base64 of the .sig text, pre-hashed form) of each file.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

static std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

int main(int argc, char** argv) {
  if (sodium_init() < 0 || argc < 2) return 2;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);
  const std::string keyId(reinterpret_cast<char*>(id), sizeof id);
  std::cout << b64("untrusted comment: minisign public key\n" + b64("Ed" + keyId + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n") << "\n";
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    const std::string file = data.str();
    unsigned char hash[crypto_generichash_BYTES_MAX], sig[crypto_sign_BYTES], global[crypto_sign_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string sigBytes(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string trusted = "timestamp:1767139200\tfile:tagarel";
    const std::string signedPart = sigBytes + trusted;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), sk);
    std::cout << b64("untrusted comment: signature from minisign secret key\n" + b64("ED" + keyId + sigBytes) +
                     "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n")
              << "\n";
  }
  return 0;
}
