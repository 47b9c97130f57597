#pragma once
// The sign-out mark lives with the data folder's other shared files.
#include "core/sign_out_mark.h"
