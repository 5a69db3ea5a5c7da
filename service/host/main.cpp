// vorna-service: the index service program (see service/host/host_main.h).
#include "service/host/host_main.h"

int main(int argc, char** argv) { return vorna::service::host_main(argc, argv); }
