// CorvaneServer: the service, the manager window and the command tool in one program.
#include "host/app_basic.h"

int main(int argc, char** argv) {
  corvane::CWinAppBasic app;
  return app.Run(argc, argv);
}
