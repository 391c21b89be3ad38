#pragma once
// MDCT of the IMC format: 256 coefficients from 512 windowed samples, hop 256, sine window,
// phase (n + 1/2 + 128)(k + 1/2). Scaled so that a decoder's output times 32768 equals the
// input (in 16-bit units) delayed by one block.
namespace vel::imc {

// frame: 512 samples in 16-bit units (previous block, then the current one).
void mdctForward(const float* frame, float* coeffs);

// Windowed inverse transform: 512 samples to overlap-add with the neighbouring blocks.
void mdctInverse(const float* coeffs, double* out);

}  // namespace vel::imc
