/*
 * Builds a minisign public key and signatures over given bytes, as a release would carry them.
 * Creating a key draws a fresh Ed25519 pair, so two runs give different output; the public key
 * text and the signatures then share that pair and its id. A signature text holds two signatures,
 * one over the file and one that ties the trusted comment to it.
 */
#pragma once
// Test fixtures in minisign's formats, made with libsodium: a key pair and its signatures, each as base64 of the
// text file, which is how the build setting and the release manifest carry them.
#include <sodium.h>

#include <string>

namespace tagarel::fixture {

// ENCODED_LEN counts the closing NUL: 42 bytes in give 57, and 56 characters remain after
// pop_back; an empty string comes out empty.
inline std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

struct MinisignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;  // 8 bytes
  // keyId is copied unchecked into both texts, so the caller must pass exactly 8 bytes.
  explicit MinisignKey(const std::string& keyId) : id(keyId) { crypto_sign_keypair(pk, sk); }
  std::string publicKey() const {
    const std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  std::string sign(const std::string& data, bool prehashed, const std::string& trusted = "timestamp:1") const {
    unsigned char sig[crypto_sign_BYTES];
    // Prehashed signs the 64-byte BLAKE2b hash of the data instead of the data itself; the tag in
    // line2 must agree with this choice.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    const std::string sigBytes(reinterpret_cast<const char*>(sig), sizeof sig);
    const std::string line2 = std::string(prehashed ? "ED" : "Ed") + id + sigBytes;
    // The second signature covers the first one's 64 raw bytes plus the comment's text, without
    // its "trusted comment: " label or newline.
    const std::string global = sigBytes + trusted;
    unsigned char gsig[crypto_sign_BYTES];
    crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line2) + "\ntrusted comment: " +
               trusted + "\n" + b64(std::string(reinterpret_cast<const char*>(gsig), sizeof gsig)) + "\n");
  }
};

}  // namespace tagarel::fixture
