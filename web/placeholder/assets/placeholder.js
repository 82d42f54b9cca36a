// Stands in for the browser front end until it is built: shows that the page and its
// module script were served.
const root = document.getElementById("root");
if (root) {
  const line = document.createElement("p");
  line.className = "placeholder-line";
  line.textContent = "VORN WebUI";
  root.replaceChildren(line);
}
