#include <cstdio>

int main() {
  std::fputs("usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>\n", stderr);
  return 2;
}
