#pragma once

// Costs of the process guard, measured on the real shell executable.
void benchProcessGuard();
