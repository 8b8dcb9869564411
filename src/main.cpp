#include "app/startup.h"

int main(int argc, char** argv) { return vz::app_main(argc, argv); }
