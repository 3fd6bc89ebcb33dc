// Placeholder export for the Vantrel core's tests: a stand-in for the bundler's runtime chunk.
self.__vantrelChunks = self.__vantrelChunks || [];
