// The renderer's picture work in WebAssembly: finds the rows and columns where a decoded I420
// picture differs from the one before it, and converts only those to RGBA for the canvas.
// Built twice by the front-end's build: with SIMD (-msimd128) and without, for webviews that
// lack it. The page owns the memory's layout; every pointer here is an offset it chose.
//
// Conversion: R = cy(Y - y0) + crv(V - 128), G = cy(Y - y0) + cgu(U - 128) + cgv(V - 128),
// B = cy(Y - y0) + cbu(U - 128), each coefficient given as a whole part and a Q15 fraction, the
// sums kept in Q6 (64ths). Every colour is within 1 of the exact one; both builds give the same
// bytes, since the SIMD lanes do exactly what the plain loop does.

#include <stdint.h>

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#define EXPORT(name) __attribute__((export_name(name)))

// One coefficient: whole * x + (x * fraction + 2^14) >> 15, the fraction in -32768..32767.
typedef struct {
    int32_t whole, fraction;
} Coefficient;

typedef struct {
    int32_t y_offset;  // 16 for limited range, 0 for full
    Coefficient cy, crv, cgu, cgv, cbu;
} Matrix;

static Matrix matrix;

// The page sets the colour matrix before converting.
EXPORT("set_matrix")
void set_matrix(int32_t y_offset, int32_t cy_whole, int32_t cy_fraction, int32_t crv_whole, int32_t crv_fraction,
                int32_t cgu_whole, int32_t cgu_fraction, int32_t cgv_whole, int32_t cgv_fraction, int32_t cbu_whole,
                int32_t cbu_fraction) {
    matrix.y_offset = y_offset;
    matrix.cy = (Coefficient){cy_whole, cy_fraction};
    matrix.crv = (Coefficient){crv_whole, crv_fraction};
    matrix.cgu = (Coefficient){cgu_whole, cgu_fraction};
    matrix.cgv = (Coefficient){cgv_whole, cgv_fraction};
    matrix.cbu = (Coefficient){cbu_whole, cbu_fraction};
}

// Where the page may place its buffers: past this module's own data and stack.
extern unsigned char __heap_base;
EXPORT("heap_base")
uint32_t heap_base(void) { return (uint32_t)(uintptr_t)&__heap_base; }

static inline int32_t saturate16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// What wasm's i16x8.q15mulr_sat_s does to one lane.
static inline int32_t q15mulr(int32_t a, int32_t b) { return saturate16((a * b + 0x4000) >> 15); }

static inline int32_t term(int32_t x, Coefficient c) { return saturate16(c.whole * x + q15mulr(x, c.fraction)); }

static inline uint8_t to_byte(int32_t q6) {
    const int32_t v = (q6 + 32) >> 6;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

static inline void convert_pixel(int32_t y, int32_t u, int32_t v, uint8_t* out) {
    const int32_t yq = (y - matrix.y_offset) * 64, uq = (u - 128) * 64, vq = (v - 128) * 64;
    const int32_t luma = term(yq, matrix.cy);
    out[0] = to_byte(saturate16(luma + term(vq, matrix.crv)));
    out[1] = to_byte(saturate16(saturate16(luma + term(uq, matrix.cgu)) + term(vq, matrix.cgv)));
    out[2] = to_byte(saturate16(luma + term(uq, matrix.cbu)));
    out[3] = 255;
}

#ifdef __wasm_simd128__
static inline v128_t term8(v128_t x, Coefficient c, v128_t fraction) {
    v128_t whole = wasm_i16x8_const_splat(0);
    for (int32_t i = 0; i < c.whole; ++i) whole = wasm_i16x8_add_sat(whole, x);
    return wasm_i16x8_add_sat(whole, wasm_i16x8_q15mulr_sat(x, fraction));
}

// Q6 lanes to bytes, rounded and clamped to 0..255.
static inline v128_t bytes16(v128_t lo, v128_t hi) {
    const v128_t half = wasm_i16x8_const_splat(32);
    return wasm_u8x16_narrow_i16x8(wasm_i16x8_shr(wasm_i16x8_add_sat(lo, half), 6),
                                   wasm_i16x8_shr(wasm_i16x8_add_sat(hi, half), 6));
}

// Each chroma sample's term for its two pixels: the first four samples' and the last four's.
static inline v128_t pixels_lo(v128_t t) { return wasm_i16x8_shuffle(t, t, 0, 0, 1, 1, 2, 2, 3, 3); }
static inline v128_t pixels_hi(v128_t t) { return wasm_i16x8_shuffle(t, t, 4, 4, 5, 5, 6, 6, 7, 7); }

// The chroma terms of eight samples, each for the two pixels it covers: R's, G's (both of its
// terms, added in the plain loop's order) and B's, low and high halves of sixteen pixels.
typedef struct {
    v128_t r[2], gu[2], gv[2], b[2];
} ChromaTerms;

static inline ChromaTerms chroma16(const uint8_t* us, const uint8_t* vs, const v128_t* f) {
    const v128_t u = wasm_u16x8_extend_low_u8x16(wasm_v128_load64_zero(us));
    const v128_t v = wasm_u16x8_extend_low_u8x16(wasm_v128_load64_zero(vs));
    const v128_t uq = wasm_i16x8_shl(wasm_i16x8_sub(u, wasm_i16x8_const_splat(128)), 6);
    const v128_t vq = wasm_i16x8_shl(wasm_i16x8_sub(v, wasm_i16x8_const_splat(128)), 6);
    const v128_t r = term8(vq, matrix.crv, f[1]), gu = term8(uq, matrix.cgu, f[2]), gv = term8(vq, matrix.cgv, f[3]),
                 b = term8(uq, matrix.cbu, f[4]);
    return (ChromaTerms){{pixels_lo(r), pixels_hi(r)}, {pixels_lo(gu), pixels_hi(gu)}, {pixels_lo(gv), pixels_hi(gv)},
                         {pixels_lo(b), pixels_hi(b)}};
}

// Sixteen pixels of one row from their luma and their chroma's terms, stored as RGBA.
static inline void row16(const uint8_t* ys, const ChromaTerms* c, const v128_t* f, uint8_t* o) {
    const v128_t y16 = wasm_v128_load(ys);
    const v128_t offset = wasm_i16x8_splat((int16_t)matrix.y_offset);
    v128_t rgb[3][2];
    for (int half = 0; half < 2; ++half) {
        const v128_t y = half == 0 ? wasm_u16x8_extend_low_u8x16(y16) : wasm_u16x8_extend_high_u8x16(y16);
        const v128_t luma = term8(wasm_i16x8_shl(wasm_i16x8_sub(y, offset), 6), matrix.cy, f[0]);
        rgb[0][half] = wasm_i16x8_add_sat(luma, c->r[half]);
        rgb[1][half] = wasm_i16x8_add_sat(wasm_i16x8_add_sat(luma, c->gu[half]), c->gv[half]);
        rgb[2][half] = wasm_i16x8_add_sat(luma, c->b[half]);
    }
    const v128_t r = bytes16(rgb[0][0], rgb[0][1]), g = bytes16(rgb[1][0], rgb[1][1]), b = bytes16(rgb[2][0], rgb[2][1]);
    const v128_t alpha = wasm_i8x16_const_splat(-1);
    // R G B A for each pixel.
    const v128_t rg_lo = wasm_i8x16_shuffle(r, g, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t rg_hi = wasm_i8x16_shuffle(r, g, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const v128_t ba_lo = wasm_i8x16_shuffle(b, alpha, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t ba_hi = wasm_i8x16_shuffle(b, alpha, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    wasm_v128_store(o, wasm_i16x8_shuffle(rg_lo, ba_lo, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(o + 16, wasm_i16x8_shuffle(rg_lo, ba_lo, 4, 12, 5, 13, 6, 14, 7, 15));
    wasm_v128_store(o + 32, wasm_i16x8_shuffle(rg_hi, ba_hi, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(o + 48, wasm_i16x8_shuffle(rg_hi, ba_hi, 4, 12, 5, 13, 6, 14, 7, 15));
}
#endif

// Converts the rectangle [x0, x1) x [y0, y1) of the picture (x0 even) into `rgba`, a picture of
// the same size whose rows are `rgba_stride` bytes apart. Two rows that share their chroma are
// converted together, its terms worked out once for both.
EXPORT("convert")
void convert(const uint8_t* y_plane, uint32_t y_stride, const uint8_t* u_plane, const uint8_t* v_plane,
             uint32_t uv_stride, uint8_t* rgba, uint32_t rgba_stride, uint32_t x0, uint32_t y0, uint32_t x1,
             uint32_t y1) {
#ifdef __wasm_simd128__
    const v128_t fractions[5] = {wasm_i16x8_splat((int16_t)matrix.cy.fraction), wasm_i16x8_splat((int16_t)matrix.crv.fraction),
                                 wasm_i16x8_splat((int16_t)matrix.cgu.fraction), wasm_i16x8_splat((int16_t)matrix.cgv.fraction),
                                 wasm_i16x8_splat((int16_t)matrix.cbu.fraction)};
#endif
    for (uint32_t row = y0; row < y1;) {
        const uint32_t rows = row % 2 == 0 && row + 1 < y1 ? 2 : 1;
        const uint8_t* us = u_plane + (row / 2) * uv_stride;
        const uint8_t* vs = v_plane + (row / 2) * uv_stride;
        uint32_t x = x0;
#ifdef __wasm_simd128__
        for (; x + 16 <= x1; x += 16) {
            const ChromaTerms c = chroma16(us + x / 2, vs + x / 2, fractions);
            for (uint32_t r = 0; r < rows; ++r)
                row16(y_plane + (row + r) * y_stride + x, &c, fractions, rgba + (row + r) * rgba_stride + x * 4);
        }
#endif
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* ys = y_plane + (row + r) * y_stride;
            uint8_t* out = rgba + (row + r) * rgba_stride;
            for (uint32_t t = x; t < x1; ++t) convert_pixel(ys[t], us[t / 2], vs[t / 2], out + t * 4);
        }
        row += rows;
    }
}

// The first and last column where `a` and `b` differ over `width` bytes, folded into *first and
// *last (kept when nothing differs).
static inline void differing(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t scale, int32_t* first,
                             int32_t* last) {
    uint32_t lo = 0, hi = width;
#ifdef __wasm_simd128__
    while (lo + 16 <= hi && !wasm_v128_any_true(wasm_v128_xor(wasm_v128_load(a + lo), wasm_v128_load(b + lo)))) lo += 16;
#endif
    while (lo < hi && a[lo] == b[lo]) ++lo;
    if (lo == hi) return;
#ifdef __wasm_simd128__
    while (hi >= lo + 16 && !wasm_v128_any_true(wasm_v128_xor(wasm_v128_load(a + hi - 16), wasm_v128_load(b + hi - 16))))
        hi -= 16;
#endif
    while (hi > lo && a[hi - 1] == b[hi - 1]) --hi;
    const int32_t f = (int32_t)(lo * scale), l = (int32_t)(hi * scale - 1);
    if (*first < 0 || f < *first) *first = f;
    if (l > *last) *last = l;
}

// For each band of `band` rows (even) of two pictures of the same size and layout: the first and
// last column, in pixels, where they differ in any plane, as two numbers in `out`; -1 and -1 for
// a band where they are the same. Answers the number of bands that differ.
EXPORT("compare")
uint32_t compare(const uint8_t* y_new, const uint8_t* y_old, uint32_t y_stride, const uint8_t* u_new,
                 const uint8_t* u_old, const uint8_t* v_new, const uint8_t* v_old, uint32_t uv_stride,
                 uint32_t width, uint32_t height, uint32_t band, int32_t* out) {
    const uint32_t chroma_width = (width + 1) / 2;
    uint32_t changed = 0;
    for (uint32_t top = 0, index = 0; top < height; top += band, ++index) {
        int32_t first = -1, last = -1;
        const uint32_t bottom = top + band < height ? top + band : height;
        for (uint32_t row = top; row < bottom; ++row)
            differing(y_new + row * y_stride, y_old + row * y_stride, width, 1, &first, &last);
        for (uint32_t row = top / 2; row < (bottom + 1) / 2; ++row) {
            differing(u_new + row * uv_stride, u_old + row * uv_stride, chroma_width, 2, &first, &last);
            differing(v_new + row * uv_stride, v_old + row * uv_stride, chroma_width, 2, &first, &last);
        }
        if (last >= (int32_t)width) last = (int32_t)width - 1;
        out[2 * index] = first;
        out[2 * index + 1] = last;
        if (first >= 0) ++changed;
    }
    return changed;
}
