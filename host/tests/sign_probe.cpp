// Test signer: tagarel_sign_probe FILE COMMENT [FILE COMMENT]... makes a fresh minisign key pair and prints the
// public key as the build setting holds it, then the manifest signature (base64 of the .sig text, pre-hashed form)
// of each file, with its trusted comment.
#include <fstream>
#include <iostream>
#include <sstream>

#include "minisign_fixture.hpp"

int main(int argc, char** argv) {
  if (sodium_init() < 0 || argc < 3 || argc % 2 == 0) {
    std::cerr << "usage: tagarel_sign_probe FILE COMMENT [FILE COMMENT]...\n";
    return 2;
  }
  unsigned char id[8];
  randombytes_buf(id, sizeof id);
  const tagarel::fixture::MinisignKey key(std::string(reinterpret_cast<char*>(id), sizeof id));
  std::cout << key.publicKey() << "\n";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    std::ostringstream data;
    data << in.rdbuf();
    std::cout << key.sign(data.str(), true, argv[i + 1]) << "\n";
  }
  return 0;
}
