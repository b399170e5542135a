#include "entry/libraries.h"

namespace quillobrandex {

Library* DOSBase = nullptr;
Library* GfxBase = nullptr;
Library* CyberGfxBase = nullptr;
Library* IntuitionBase = nullptr;
Library* MUIMasterBase = nullptr;
Library* UtilityBase = nullptr;
Library* XadMasterBase = nullptr;
Library* AslBase = nullptr;

}  // namespace quillobrandex
