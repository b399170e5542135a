// The program-wide library handles: null while the library is not open.
#pragma once

#include "exec/exec.h"

namespace quillobrandex {

extern Library* DOSBase;        // the version-39 handle opened by main
extern Library* GfxBase;
extern Library* CyberGfxBase;
extern Library* IntuitionBase;
extern Library* MUIMasterBase;
extern Library* UtilityBase;
extern Library* XadMasterBase;  // held during one archive operation
extern Library* AslBase;        // held during one requester call

}  // namespace quillobrandex
