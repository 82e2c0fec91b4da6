#include "support/log.h"

int main() {
  quorvane::logFatal("Missing required field: config");
}
