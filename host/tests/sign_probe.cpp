// Test signer: tagarel_sign_probe FILE... makes a fresh minisign key pair and prints the public key as the build
// setting holds it, then the manifest signature (base64 of the .sig text, pre-hashed form) of each file.
#include <fstream>
#include <iostream>
#include <sstream>

#include "minisign_fixture.hpp"

int main(int argc, char** argv) {
  if (sodium_init() < 0 || argc < 2) return 2;
  unsigned char id[8];
  randombytes_buf(id, sizeof id);
  const tagarel::fixture::MinisignKey key(std::string(reinterpret_cast<char*>(id), sizeof id));
  std::cout << key.publicKey() << "\n";
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    std::cout << key.sign(data.str(), true, "timestamp:1767139200\tfile:tagarel") << "\n";
  }
  return 0;
}
