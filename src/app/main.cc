// CorvaneServer: the service, the manager window and the command tool in one program.
#include "app/corvane_app.h"

int main(int argc, char** argv) {
  corvane::CCorvaneApp app;
  return app.Run(argc, argv);
}
