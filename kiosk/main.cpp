// The kiosk program: takes no arguments, serves until staff close it.
#include "kiosk_service.h"

int main() {
  return tamsel::runKiosk();
}
