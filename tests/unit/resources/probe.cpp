// A program with nothing but the launcher's resources: its start shows that the system accepts
// the manifest (a manifest it cannot use stops the process before it runs).
#include <windows.h>

extern "C" void WINAPI ResourcesProbeMain(void) { ExitProcess(0); }
