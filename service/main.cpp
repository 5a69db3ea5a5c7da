// vorna-service: the broker service, the limited worker and the development
// console server in one program; host_main chooses the mode.
#include "service/host_main.h"

int main(int argc, char** argv) { return vorna::service::host_main(argc, argv); }
