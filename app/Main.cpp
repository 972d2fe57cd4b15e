// The tool's entry point; the start itself is app::run (ToolStart.h).
#include "app/ToolStart.h"

int main(int argc, char* argv[])
{
    return app::run(argc, argv);
}
