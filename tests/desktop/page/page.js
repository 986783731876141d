// Counts the policy's refusals so the tests can see them.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
window.addEventListener("DOMContentLoaded", () => {
  document.getElementById("status").textContent = "script loaded from the page's own files";
});
