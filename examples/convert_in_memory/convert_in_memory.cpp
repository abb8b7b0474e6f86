// convert_in_memory IN OUT: reads the shared object IN, gives it a SysV
// hash table in memory, and writes the result to OUT.  Status 0 when OUT
// is written, 1 when IN is refused or cannot be read or written.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <tovrin/tovrin.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: convert_in_memory IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    fprintf(stderr, "convert_in_memory: cannot read %s\n", argv[1]);
    return 1;
  }
  tovrin::EditOptions options;
  options.name = argv[1];
  tovrin::EditResult r = tovrin::edit(image, options);
  for (const std::string &line : r.lines) printf("%s\n", line.c_str());
  if (r.status != 0) {
    if (!r.error.empty()) fprintf(stderr, "tovrin: %s: %s\n", argv[1], r.error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(r.bytes.data()), std::streamsize(r.bytes.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "convert_in_memory: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
