// The program users run: no test switch reaches it.
#include "app/run.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
