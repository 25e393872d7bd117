// The product's identity as the suite profile carries it; below every layer, so analytics and the
// engines' environment read it without the module registry.
export const PRODUCT_IDENTITY = {
  id: "vorn-suite",
  productName: "Vorn Suite",
  identifier: "com.vornsuite.suite",
} as const;
