#include "ui/application.h"

namespace quillobrandex {

// Stands in until the user interface is built: a run that ends at once.
LONG RunApplication(IPTR* args)
{
    (void)args;
    return 1;
}

}  // namespace quillobrandex
