/*
 * Builds the application object and returns InitInstance's result as exit code.
 */
#include "shell/app.h"

int main(int argc, char** argv)
{
    CTallywickApp app(argc, argv);
    return app.InitInstance();
}
