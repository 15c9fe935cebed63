// Stand-in page: lets the window close and shows that the bridge answers.
(function () {
  var host = window.__KELVARO_HOST__;
  if (!host) return;
  host.listen("window:close-requested", function () {
    host.invoke("window.destroy", {});
  });
  window.addEventListener("DOMContentLoaded", function () {
    host.invoke("pool_definitions", {}).then(function (pools) {
      var el = document.getElementById("status");
      if (el) el.textContent = "Pools: " + pools.map(function (p) { return p.pool + " " + p.capacity; }).join(", ");
    });
  });
})();
