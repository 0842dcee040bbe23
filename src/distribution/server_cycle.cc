// Placeholder until the cycle lands: the poll task, the cycle and the client connection.
#include "distribution/game_server.h"

namespace corvane {

void CServiceZizaViraze::RunPollTask(WorkerJob&) {}
int CServiceZizaViraze::RunCycle(WorkerJob&) { return 0; }
void CServiceZizaViraze::RunClientConnection(WorkerJob&) {}

}  // namespace corvane
