// Placeholder export for the Vantrel core's tests: a stand-in for the application chunk.
(function () {
  self.__vantrelChunks = self.__vantrelChunks || [];
  self.__vantrelChunks.push("app");
})();
