// Drag and drop on the upload page: dropped PDFs become the form's files; the chosen
// names are listed (as text) before sending.
(function () {
  var zone = document.getElementById("soltar");
  var input = document.getElementById("arquivos");
  var list = document.getElementById("escolhidos");
  if (!zone || !input) return;
  function show() {
    list.textContent = "";
    for (var i = 0; i < input.files.length; i++) {
      var item = document.createElement("li");
      item.textContent = input.files[i].name;
      list.appendChild(item);
    }
  }
  input.addEventListener("change", show);
  zone.addEventListener("dragover", function (e) { e.preventDefault(); zone.classList.add("sobre"); });
  zone.addEventListener("dragleave", function () { zone.classList.remove("sobre"); });
  zone.addEventListener("drop", function (e) {
    e.preventDefault();
    zone.classList.remove("sobre");
    var files = new DataTransfer();
    for (var i = 0; i < e.dataTransfer.files.length; i++) files.items.add(e.dataTransfer.files[i]);
    input.files = files.files;
    show();
  });
})();
