// Writes the large test update in protobuf text format to the file named by
// its argument, for `protoc --encode`.
#include <cstdio>
#include <fstream>

#include "update_vectors.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.txtpb>\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << quenvara::censoring::vectors::to_text_format(quenvara::censoring::vectors::make_large_update());
  return out.good() ? 0 : 1;
}
